#pragma once

#include "containers/engine/cgroup_figures.hpp"
#include "containers/engine/engine_answers.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace nimbrel::containers {

// How a running container's resource figures are read without the daemon:
// from its cgroup files and its init process (the kernel's own counters).
struct KernelReader {
    // One container's figures; throws when they cannot be read.
    std::function<ContainerFigures(const ContainerListing&, long init_pid)> read;
    // Empty when this process can read containers' figures from the kernel, else why not.
    std::function<std::string(long sample_init_pid)> problem;
    // Whether the process is still there (a container that ended since the list was made).
    std::function<bool(long pid)> process_exists;
    // A collection has read all it reads: what is held for containers it did not read can go.
    std::function<void()> collection_done;
};

// The reader of `host`'s cgroups and processes. It keeps each running
// container's files open from one collection to the next (some 8 descriptors
// each, closed when a collection no longer reads it), which makes a read
// about five times cheaper; or, without `hold_files`, opens them at each read
// (the cgroups' layout found once).
KernelReader cgroup_reader(CgroupHost host = {}, bool hold_files = true);

// Which way the figures are read: from the kernel where this process sees the
// cgroups and the containers' processes, else from the daemon's stats, at the
// daemon's one-second pace and cost. Decided at the first running container
// and logged once, with why.
class ResourceReading {
public:
    // No `read`: always the daemon's stats.
    explicit ResourceReading(KernelReader kernel = {}) : kernel_(std::move(kernel)) {}

    struct Outcome {
        std::optional<ContainerFigures> figures;  // read from the kernel, or
        bool ask_daemon = false;                  // to be asked of the daemon's stats, or else left out
    };

    // The figures of a running or paused container whose init process is `pid`.
    Outcome read(const ContainerListing& container, long pid);
    // A collection has read every container it reads.
    void collection_done() {
        if (kernel_.collection_done) kernel_.collection_done();
    }

private:
    enum class Way { undecided, kernel, daemon };
    void decide(Way way, const std::string& why);

    KernelReader kernel_;
    std::mutex mutex_;
    Way way_ = Way::undecided;
    std::set<std::string> reported_;  // containers whose failed read was logged
    bool kernel_has_read_ = false;    // the kernel way has read some container's figures
};

}  // namespace nimbrel::containers
