/*
 * Turns one finished collection of Docker figures into metrics text. The collector returned here
 * does no measuring itself: when called, it looks at the collection it refers to and either
 * reports that collection's failure or appends the container families followed by the daemon's.
 * Both outcomes carry the collection's own duration. The text goes onto the end of the caller's
 * string, and a failed collection leaves that string untouched.
 */
#include "containers/collector.hpp"

#include <array>

namespace nimbrel::containers {

namespace {

void append_container_families(std::string& out, const EngineFigures& figures) {
    const auto& containers = figures.containers;
    // Shared by every container family below, so that one container's series carry the same name
    // and id and can be joined across families.
    auto labels = [](const ContainerFigures& c) {
        return std::array<core::MetricLabel, 2>{{{"name", c.name}, {"id", c.id}}};
    };
    // Wraps a plain number in an optional; the memory and pids lambdas pass their fields on
    // unwrapped.
    auto always = [](double v) { return std::optional(v); };
    core::append_family(out, "nimbrel_container_cpu_seconds_total", "CPU time the container has used.", "counter",
                        containers, labels, [&](const ContainerFigures& c) { return always(c.cpu_seconds); });
    // In figures from read_container_files, the cache is subtracted only where it is smaller than
    // the usage; otherwise this is the full usage.
    core::append_family(out, "nimbrel_container_memory_usage_bytes",
                        "Memory the container uses, less the inactive page cache.", "gauge", containers, labels,
                        [](const ContainerFigures& c) { return c.memory_usage_bytes; });
    // read_container_files puts the machine's memory here for a container with no limit, if that
    // total is above 0, so usage divided by limit stays meaningful.
    core::append_family(out, "nimbrel_container_memory_limit_bytes", "Memory the container may use.", "gauge",
                        containers, labels, [](const ContainerFigures& c) { return c.memory_limit_bytes; });
    core::append_family(out, "nimbrel_container_network_receive_bytes_total",
                        "Bytes the container has received, over all its networks.", "counter", containers, labels,
                        [&](const ContainerFigures& c) { return always(c.network_receive_bytes); });
    core::append_family(out, "nimbrel_container_network_transmit_bytes_total",
                        "Bytes the container has sent, over all its networks.", "counter", containers, labels,
                        [&](const ContainerFigures& c) { return always(c.network_transmit_bytes); });
    core::append_family(out, "nimbrel_container_block_read_bytes_total",
                        "Bytes the container has read from block devices.", "counter", containers, labels,
                        [&](const ContainerFigures& c) { return always(c.block_read_bytes); });
    core::append_family(out, "nimbrel_container_block_write_bytes_total",
                        "Bytes the container has written to block devices.", "counter", containers, labels,
                        [&](const ContainerFigures& c) { return always(c.block_write_bytes); });
    core::append_family(out, "nimbrel_container_pids", "Processes and threads in the container.", "gauge", containers,
                        labels, [](const ContainerFigures& c) { return c.pids; });

    const DaemonFigures& daemon = figures.daemon;
    // One head serves the three samples: the text format allows a metric name a single TYPE line,
    // so states differ by label only.
    core::append_metric_head(out, "nimbrel_docker_containers", "Containers of the Docker daemon, by state.", "gauge");
    core::append_metric_sample(out, "nimbrel_docker_containers", {{"state", "running"}}, daemon.running);
    core::append_metric_sample(out, "nimbrel_docker_containers", {{"state", "paused"}}, daemon.paused);
    core::append_metric_sample(out, "nimbrel_docker_containers", {{"state", "stopped"}}, daemon.stopped);
    core::append_metric(out, "nimbrel_docker_images", "Images the Docker daemon holds.", "gauge", daemon.images);
    core::append_metric_head(out, "nimbrel_docker_info",
                             "The Docker daemon's storage driver and version, as labels; always 1.", "gauge");
    // Sample values are numbers, so the two strings travel as labels on a constant 1.
    core::append_metric_sample(out, "nimbrel_docker_info",
                               {{"storage_driver", daemon.storage_driver}, {"server_version", daemon.server_version}},
                               1);
}

}  // namespace

core::Collector container_collector(const ContainerCollection& collection) {
    // Captured by reference: the figures are read when the collector is called, not when it is
    // made.
    return [&collection](std::string& out) -> core::Collected {
        // Must come before the dereference below, which needs figures to be present.
        if (!collection.figures) return {collection.failure, collection.duration_seconds};
        append_container_families(out, *collection.figures);
        // An empty first member means no failure.
        return {std::nullopt, collection.duration_seconds};
    };
}

}  // namespace nimbrel::containers
