#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::containers {

// Readers of the Docker daemon's API answers (its JSON), for the metrics: no
// sockets here, only text in and figures out. Each throws std::runtime_error
// naming what it could not read.

// A container as the daemon lists it, running or not.
struct ContainerListing {
    std::string id;     // the full id
    std::string name;   // the first name, without its leading "/"
    std::string state;  // "running", "exited", ...
    std::string image;  // as it was given to run the container
};

// What a container is doing and how it last ended, from its inspection.
struct ContainerStatus {
    std::string id;  // the 12-character short id
    std::string name;
    std::string image;
    std::string state;   // created, running, paused, restarting, removing, exited or dead
    std::string health;  // starting, healthy or unhealthy; empty without a health check
    double restart_count = 0;
    bool oom_killed = false;  // its last end was a kill for want of memory
    double exit_code = 0;
    std::optional<double> started_seconds;  // Unix seconds; none when it never started
    long pid = 0;  // its init process on the host (State.Pid); 0 while it is not running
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

// The container states the daemon knows, in the order nimbrel_container_state lists them.
inline constexpr std::string_view kContainerStates[] = {"created", "running",    "paused", "restarting",
                                                        "removing", "exited", "dead"};
inline constexpr std::string_view kContainerHealths[] = {"starting", "healthy", "unhealthy"};

// GET /containers/json?all=true: an array of objects with "Id", "Names", "State" and "Image".
std::vector<ContainerListing> read_container_list(std::string_view json);

// GET /containers/{id}/json, for that container.
ContainerStatus read_container_inspect(const ContainerListing& container, std::string_view json);

// The daemon's times ("2026-12-17T08:35:25.123456789Z", or with an offset) as
// Unix seconds; none for its zero time (never) or a text that is no such time.
std::optional<double> unix_seconds_of(std::string_view time);

// GET /containers/{id}/stats?stream=false&one-shot=true, for that container.
ContainerFigures read_container_stats(const ContainerListing& container, std::string_view json);

// GET /info.
DaemonFigures read_daemon_info(std::string_view json);

// One event of GET /events: what it is about ("container", "image", ...), what
// happened ("start", "health_status: healthy", ...) and to which (the full id).
struct EngineEvent {
    std::string type;
    std::string action;
    std::string id;
};

// One line of the event stream, a JSON object.
EngineEvent read_event(std::string_view json);

}  // namespace nimbrel::containers
