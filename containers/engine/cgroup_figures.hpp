#pragma once

#include "containers/engine/engine_answers.hpp"

#include <map>
#include <memory>
#include <mutex>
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

struct ContainerFiles;  // one container's files, open

// Reads containers' figures as read_cgroup_figures does, from files held open
// from one read of a container to the next: the cgroups are found and the
// process checked on its first read (and again when its process changes), and
// each later read is a read of each file from its start, without the opens
// and closes (7 or 8 descriptors per container, closed by drop_unread). A
// read that fails closes that container's files and tries once afresh.
// Safe to call from several threads.
class HeldCgroupFigures {
public:
    explicit HeldCgroupFigures(CgroupHost host = {});
    ~HeldCgroupFigures();
    HeldCgroupFigures(const HeldCgroupFigures&) = delete;
    HeldCgroupFigures& operator=(const HeldCgroupFigures&) = delete;

    // Throws CgroupUnreadable as read_cgroup_figures does.
    ContainerFigures read(const ContainerListing& container, long init_pid);
    // Closes the files of every container not read since the last call: once per collection.
    void drop_unread();
    std::size_t containers_held() const;

private:
    struct Held;
    const CgroupHost host_;
    CgroupLayout layout_;
    mutable std::mutex mutex_;
    std::map<std::string, Held> held_;  // by full id
};

// Whether this process can read containers' figures from the kernel at all:
// empty when it can, else why not (cgroups not mounted, no v1 controllers it
// needs, /proc of the host's processes not visible...). It may look at one
// running container's init pid.
std::string cgroup_reading_problem(const CgroupHost& host, long sample_init_pid);

}  // namespace nimbrel::containers
