#pragma once

#include "containers/engine_answers.hpp"

#include <map>
#include <stdexcept>
#include <string>

namespace nimbrel::containers {

// A container's resource figures read straight from the kernel: its cgroup
// files (v1 or v2, the daemon's cgroupfs or systemd driver) and the network
// counters of its init process. The same definitions as the daemon's stats,
// without asking the daemon.

// Where this process finds the host's cgroups and processes (tests point them at fixture trees).
struct CgroupHost {
    std::string cgroup_root = "/sys/fs/cgroup";
    std::string proc_root = "/proc";
};

// One container's figures could not be read from the kernel: what() says which file and why.
struct CgroupUnreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Which cgroups this host has: v2's one hierarchy at the root, or v1's, one
// per controller, mounted below it. Found by find_cgroup_layout; keep it to
// spare the look on every read.
struct CgroupLayout {
    bool unified = false;                          // cgroup v2 alone
    std::map<std::string, std::string> v1_mounts;  // cpuacct, memory, blkio, pids: where, or empty when not mounted
    // Empty when the figures can be read with it, else why not.
    std::string problem(const CgroupHost& host) const;
};
CgroupLayout find_cgroup_layout(const CgroupHost& host);

// The figures of one running or paused container, by the daemon's own
// definitions. `container` gives the full id and the name; `init_pid` is the
// container's State.Pid from its inspection. Throws CgroupUnreadable.
ContainerFigures read_cgroup_figures(const CgroupHost& host, const ContainerListing& container, long init_pid);
// The same with the layout found before.
ContainerFigures read_cgroup_figures(const CgroupHost& host, const CgroupLayout& layout,
                                     const ContainerListing& container, long init_pid);

// Whether this process can read containers' figures from the kernel at all:
// empty when it can, else why not (cgroups not mounted, no v1 controllers it
// needs, /proc of the host's processes not visible...). It may look at one
// running container's init pid.
std::string cgroup_reading_problem(const CgroupHost& host, long sample_init_pid);

}  // namespace nimbrel::containers
