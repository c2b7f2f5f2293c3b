/*
 * Reads a container's figures from the kernel where that works, and otherwise tells the caller to
 * ask the daemon. The first read with a usable pid settles the way by probing that process; a
 * later failure can still move it from kernel to daemon, and nothing moves it back. `mutex_`
 * guards the way and the log-once marks, but is not held during the kernel read itself. The
 * reader's functions share one state through a shared_ptr, so copies of the reader work on the
 * same state.
 */
#include "containers/engine/resource_reading.hpp"

#include "core/log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace nimbrel::containers {

KernelReader cgroup_reader(CgroupHost host, bool hold_files) {
    struct Shared {
        CgroupHost host;
        std::once_flag found;
        CgroupLayout layout;
        std::unique_ptr<HeldCgroupFigures> held;
    };
    auto shared = std::make_shared<Shared>();
    shared->host = std::move(host);
    // Built from `shared->host`, since `host` has been moved from by now.
    if (hold_files) shared->held = std::make_unique<HeldCgroupFigures>(shared->host);
    return {
        .read =
            [shared](const ContainerListing& container, long pid) {
                if (shared->held) return shared->held->read(container, pid);
                // Of several threads reading at once, one finds the layout while the others wait;
                // if finding it throws, the next read tries again.
                std::call_once(shared->found, [&] { shared->layout = find_cgroup_layout(shared->host); });
                return read_cgroup_figures(shared->host, shared->layout, container, pid);
            },
        .problem = [shared](long pid) { return cgroup_reading_problem(shared->host, pid); },
        .process_exists =
            [shared](long pid) {
                struct stat st{};
                const std::string path = shared->host.proc_root + "/" + std::to_string(pid);
                // Only ENOENT means gone: after EACCES, say, the process counts as present, so the
                // failed read is not put down to an ended container.
                return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
            },
        .collection_done =
            [shared] {
                if (shared->held) shared->held->drop_unread();
            },
    };
}

// `read` calls this with `mutex_` held; `why` is used for the daemon way only.
void ResourceReading::decide(Way way, const std::string& why) {
    way_ = way;
    if (way == Way::kernel)
        core::logger().info("Container figures are read from the kernel: the containers' cgroups and processes");
    else
        core::logger().warn("Container figures are read from the Docker daemon's stats, at a cost to the daemon: {}",
                            why);
}

ResourceReading::Outcome ResourceReading::read(const ContainerListing& container, long pid) {
    // Leaves `way_` as it is: without a process number there is nothing to probe, so a later
    // container decides.
    if (!kernel_.read || pid <= 0) return {.figures = {}, .ask_daemon = true};
    {
        // Held across the probe, so that concurrent first reads decide, and log, once.
        std::lock_guard lock(mutex_);
        if (way_ == Way::undecided) {
            const std::string problem = kernel_.problem(pid);
            decide(problem.empty() ? Way::kernel : Way::daemon, problem);
        }
        if (way_ == Way::daemon) return {.figures = {}, .ask_daemon = true};
    }
    try {
        ContainerFigures figures = kernel_.read(container, pid);
        figures.id = container.id.substr(0, 12);
        figures.name = container.name;
        std::lock_guard lock(mutex_);
        // A good read clears the mark, so a new failure of this container is logged again.
        reported_.erase(container.id);
        kernel_has_read_ = true;
        return {.figures = std::move(figures)};
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        if (kernel_.process_exists && !kernel_.process_exists(pid)) {
            if (reported_.insert(container.id).second)
                core::logger().warn("Container {} ended while its figures were read: left out of this scrape",
                                    container.name);
            return {};
        }
        // The process is there but its files are not readable: the kernel way does not work here,
        // unless it has read a container's figures before (a process number taken by another
        // process while a container restarts says nothing of the others).
        if (std::string problem = kernel_has_read_ ? std::string() : kernel_.problem(pid); !problem.empty()) {
            decide(Way::daemon, problem + " (" + e.what() + ")");
            return {.figures = {}, .ask_daemon = true};
        }
        if (reported_.insert(container.id).second)
            core::logger().warn("The figures of container {} cannot be read, and are left out: {}", container.name,
                                e.what());
        // Neither figures nor `ask_daemon`: the container is left out this time, and its next read
        // tries the kernel again.
        return {};
    }
}

}  // namespace nimbrel::containers
