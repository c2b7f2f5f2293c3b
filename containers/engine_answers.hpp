#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::containers {

// Readers of the Docker daemon's API answers (its JSON), for the metrics: no
// sockets here, only text in and figures out. Each throws std::runtime_error
// naming what it could not read.

// A running container as the daemon lists it.
struct ContainerListing {
    std::string id;    // the full id
    std::string name;  // the first name, without its leading "/"
};

// One container's figures: counters as the daemon counts them, bytes as bytes.
struct ContainerFigures {
    std::string id;  // the 12-character short id
    std::string name;
    double cpu_seconds = 0;
    // Usage less the inactive page cache, as the docker tool shows it; absent
    // when the daemon gives no memory figures.
    std::optional<double> memory_usage_bytes;
    std::optional<double> memory_limit_bytes;
    double network_receive_bytes = 0;  // summed over the container's networks
    double network_transmit_bytes = 0;
    double block_read_bytes = 0;  // from the block I/O service bytes
    double block_write_bytes = 0;
    std::optional<double> pids;
};

// The daemon's own counts and facts.
struct DaemonFigures {
    double running = 0, paused = 0, stopped = 0;
    double images = 0;
    std::string storage_driver;
    std::string server_version;
};

// GET /containers/json: an array of objects with "Id" and "Names".
std::vector<ContainerListing> read_container_list(std::string_view json);

// GET /containers/{id}/stats?stream=false&one-shot=true, for that container.
ContainerFigures read_container_stats(const ContainerListing& container, std::string_view json);

// GET /info.
DaemonFigures read_daemon_info(std::string_view json);

}  // namespace nimbrel::containers
