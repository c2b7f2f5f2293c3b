/*
 * Writes the metric families of one collection as text and hands that text to scrapes.
 * container_families does the formatting: first the families drawn from every status, then the
 * resource families drawn from the figures, then the daemon's own when its figures are there.
 * container_collector formats nothing: at each call it looks at how the collection ended and gives
 * its absence, its failure or its stored text. So the collection's `text` has to be filled before
 * a collector serves it.
 */
#include "containers/engine/container_metrics.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace nimbrel::containers {

namespace {

// A family of one series per value of `values` for each container: 1 for its
// own (`of` it), 0 for the others. A container with no value (`of` empty) has none.
template <typename Values, typename Of>
void append_one_of(std::string& out, std::string_view name, std::string_view help, std::string_view label,
                   const std::vector<ContainerStatus>& statuses, const Values& values, Of of) {
    // The head comes before the loop, so it is written once for the family, even when no container
    // has a sample to follow it.
    core::append_metric_head(out, name, help, "gauge");
    for (const ContainerStatus& c : statuses) {
        // The accessors passed in spell out a reference as their return type, so no string is
        // copied per container here.
        const std::string& own = of(c);
        // Without this a container with no health check would show 0 for every outcome, as if it
        // had a check with an unlisted result.
        if (own.empty()) continue;
        // A container in state "paused" gets 1 in the series labelled paused and 0 in the rest, so
        // a change of state moves the 1 and leaves no series behind. A value that is not among
        // `values` gives 0 throughout.
        for (std::string_view value : values)
            core::append_metric_sample(out, name, {{"name", c.name}, {"id", c.id}, {label, value}},
                                       own == value ? 1.0 : 0.0);
    }
}

// Writes the families that come from inspections. The two with a fixed set of values go through
// append_one_of; the others give one number per container, as an optional that is empty where the
// container has no such number.
void append_status_families(std::string& out, const std::vector<ContainerStatus>& statuses) {
    auto labels = [](const ContainerStatus& c) {
        return std::array<core::MetricLabel, 2>{{{"name", c.name}, {"id", c.id}}};
    };
    append_one_of(out, "nimbrel_container_state", "The container's state: 1 for the one it is in, 0 for the others.",
                  "state", statuses, kContainerStates,
                  [](const ContainerStatus& c) -> const std::string& { return c.state; });
    append_one_of(out, "nimbrel_container_health",
                  "The container's health check: 1 for its outcome, 0 for the others; none without a check.", "health",
                  statuses, kContainerHealths,
                  [](const ContainerStatus& c) -> const std::string& { return c.health; });
    // The count is 0, not missing, when the inspection gave none, so this accessor has a value for
    // every container.
    core::append_family(out, "nimbrel_container_restarts_total", "Times the Docker daemon has restarted the container.",
                        "counter", statuses, labels,
                        [](const ContainerStatus& c) { return std::optional(c.restart_count); });
    core::append_family(out, "nimbrel_container_oom_killed",
                        "1 when the container's last end was a kill for want of memory.", "gauge", statuses, labels,
                        [](const ContainerStatus& c) { return std::optional(c.oom_killed ? 1.0 : 0.0); });
    core::append_family(out, "nimbrel_container_exit_code",
                        "The code a container that is not running (exited, restarting, dead) ended with.", "gauge",
                        statuses, labels, [](const ContainerStatus& c) -> std::optional<double> {
                            // The inspection's reader puts 0 where no exit code was given, so
                            // without this test a running container would look like one that ended
                            // well. A created, running or paused container gives no value.
                            const bool ended = c.state == "exited" || c.state == "restarting" || c.state == "dead";
                            return ended ? std::optional(c.exit_code) : std::nullopt;
                        });
    // Already an optional: it is empty for a container that never started, whose start time can't
    // be read as a real date.
    core::append_family(out, "nimbrel_container_started_seconds", "When the container last started, in Unix seconds.",
                        "gauge", statuses, labels, [](const ContainerStatus& c) { return c.started_seconds; });
    // Builds its own labels, since the image is a third one. Keeping it out of the other families
    // means a new image starts a new series here only.
    core::append_family(out, "nimbrel_container_info", "The container's image, as a label; always 1.", "gauge",
                        statuses,
                        [](const ContainerStatus& c) {
                            return std::array<core::MetricLabel, 3>{
                                {{"name", c.name}, {"id", c.id}, {"image", c.image}}};
                        },
                        [](const ContainerStatus&) { return std::optional(1.0); });
}

// Appends the families in a fixed order to whatever `out` already holds. The statuses and the
// figures are separate lists, so a container can have its state written and no resource figures.
void append_container_families(std::string& out, const EngineFigures& figures) {
    append_status_families(out, figures.statuses);
    const auto& containers = figures.containers;
    // The same two labels as the status families use, for another type: both are cut from the same
    // id and name, which lets the series be joined.
    auto labels = [](const ContainerFigures& c) {
        return std::array<core::MetricLabel, 2>{{{"name", c.name}, {"id", c.id}}};
    };
    core::append_family(out, "nimbrel_container_cpu_seconds_total", "CPU time the container has used.", "counter",
                        containers, labels, [](const ContainerFigures& c) { return std::optional(c.cpu_seconds); });
    // Usage and limit are optionals passed on as they are: stats without a usage leave both empty,
    // rather than claiming 0 bytes.
    core::append_family(out, "nimbrel_container_memory_usage_bytes",
                        "Memory the container uses, less the inactive page cache.", "gauge", containers, labels,
                        [](const ContainerFigures& c) { return c.memory_usage_bytes; });
    core::append_family(out, "nimbrel_container_memory_limit_bytes", "Memory the container may use.", "gauge",
                        containers, labels, [](const ContainerFigures& c) { return c.memory_limit_bytes; });
    // These four are plain numbers of one type, so one call takes them as pointers to members,
    // with the kind and labels in common.
    core::append_member_families<ContainerFigures, double>(
        out, "counter", containers, labels,
        {{"nimbrel_container_network_receive_bytes_total", "Bytes the container has received, over all its networks.",
          &ContainerFigures::network_receive_bytes},
         {"nimbrel_container_network_transmit_bytes_total", "Bytes the container has sent, over all its networks.",
          &ContainerFigures::network_transmit_bytes},
         {"nimbrel_container_block_read_bytes_total", "Bytes the container has read from block devices.",
          &ContainerFigures::block_read_bytes},
         {"nimbrel_container_block_write_bytes_total", "Bytes the container has written to block devices.",
          &ContainerFigures::block_write_bytes}});
    core::append_family(out, "nimbrel_container_pids", "Processes and threads in the container.", "gauge", containers,
                        labels, [](const ContainerFigures& c) { return c.pids; });

    // Without the daemon's figures its families are left out whole; zeros would read as a daemon
    // with no containers or images.
    if (!figures.daemon) return;
    const DaemonFigures& daemon = *figures.daemon;
    core::append_metric_head(out, "nimbrel_docker_containers", "Containers of the Docker daemon, by state.", "gauge");
    // The three samples share the one head above and differ in their label, so their sum is the
    // daemon's number of containers over these states.
    core::append_metric_sample(out, "nimbrel_docker_containers", {{"state", "running"}}, daemon.running);
    core::append_metric_sample(out, "nimbrel_docker_containers", {{"state", "paused"}}, daemon.paused);
    core::append_metric_sample(out, "nimbrel_docker_containers", {{"state", "stopped"}}, daemon.stopped);
    core::append_metric(out, "nimbrel_docker_images", "Images the Docker daemon holds.", "gauge", daemon.images);
    core::append_metric_head(out, "nimbrel_docker_info",
                             "The Docker daemon's storage driver and version, as labels; always 1.", "gauge");
    core::append_metric_sample(out, "nimbrel_docker_info",
                               {{"storage_driver", daemon.storage_driver}, {"server_version", daemon.server_version}},
                               1);
}

}  // namespace

// Starts from an empty string, so the result holds these families alone and can be kept and shared
// as it is.
std::string container_families(const EngineFigures& figures) {
    std::string text;
    append_container_families(text, figures);
    return text;
}

// The returned function owns a share of the collection, which therefore lives at least as long as
// the collector does.
core::Collector container_collector(std::shared_ptr<const ContainerCollection> collection) {
    // The string to append to goes unused: the text is handed over through `shared_text` instead.
    return [collection = std::move(collection)](std::string&) -> core::Collected {
        // Set before the branches, so that a collection that failed reports its duration too.
        core::Collected collected{.read_seconds = collection->duration_seconds};
        // Tested first because an absent daemon also leaves no figures, and the next branch would
        // report it as a failure.
        if (collection->absent) {
            collected.absent = collection->failure;
        } else if (!collection->figures) {
            collected.failure = collection->failure;
        } else {
            // This pointer aims at `text` but shares ownership of the whole collection: nothing is
            // copied, and the text stays valid while a scrape still holds it, even after the
            // collector is gone.
            collected.shared_text = std::shared_ptr<const std::string>(collection, &collection->text);
            // A collection cut short gives both its text and a failure; `partial` marks that the
            // two belong together.
            if (!collection->figures->incomplete.empty()) {
                collected.failure = collection->figures->incomplete;
                collected.partial = true;
            }
        }
        return collected;
    };
}

}  // namespace nimbrel::containers
