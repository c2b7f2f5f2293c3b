#pragma once

#include "containers/engine_answers.hpp"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::containers {

// The Docker daemon's HTTP API over its unix socket, for the metrics: the
// counters and bytes behind what the docker tool prints, without running it.

// The socket the docker tool uses when DOCKER_HOST is not set.
inline constexpr const char* kDockerSocketPath = "/var/run/docker.sock";
// The whole collection (list, every container's stats, info) has this long.
inline constexpr auto kEngineTimeLimit = std::chrono::seconds(5);
// An answer of the daemon may hold this much: a few kB per container.
inline constexpr std::size_t kEngineAnswerLimit = 16 * 1024 * 1024;
// Containers whose stats are asked for at the same time.
inline constexpr std::size_t kEngineParallelRequests = 8;

// Where the daemon's API is, as the docker tool finds it: the path of a
// unix:// DOCKER_HOST, the default socket without one. Any other DOCKER_HOST
// cannot be read here: `failure` says so.
struct DockerEndpoint {
    std::string socket_path = kDockerSocketPath;
    std::string failure;
};

// `docker_host` is DOCKER_HOST's value, or null when it is not set.
DockerEndpoint docker_endpoint(const char* docker_host);

struct EngineLimits {
    std::chrono::milliseconds time_limit = kEngineTimeLimit;
    std::size_t answer_limit = kEngineAnswerLimit;
};

// The running containers' figures and the daemon's.
struct EngineFigures {
    std::vector<ContainerFigures> containers;
    DaemonFigures daemon;
};

// The daemon could not be asked or its answer not read; what() says why, for the log.
struct EngineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Asks the daemon for its running containers, then each one's stats (several
// at a time; one that has stopped meanwhile is left out), then its info, all
// within the time limit. Every connection is closed when it returns, a late
// answer included. Throws EngineError.
EngineFigures collect_engine_figures(const DockerEndpoint& endpoint, const EngineLimits& limits = {});

}  // namespace nimbrel::containers
