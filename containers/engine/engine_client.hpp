#pragma once

#include "containers/engine/container_records.hpp"
#include "containers/engine/docker_endpoint.hpp"
#include "containers/engine/engine_answers.hpp"
#include "containers/engine/resource_reading.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::containers {

// The Docker daemon's HTTP API over its unix socket (or plain HTTP over TCP, as
// to a socket proxy), for the metrics: the counters and bytes behind what the
// docker tool prints, without running it.

// The whole collection (list, every container's inspection and stats, info) has this long.
inline constexpr auto kEngineTimeLimit = std::chrono::seconds(5);
// An answer of the daemon may hold this much: a few kB per container.
inline constexpr std::size_t kEngineAnswerLimit = 16 * 1024 * 1024;
// Requests open at the same time. A stats answer waits for the daemon's next
// one-second sample, so the stats of all running containers are asked for at
// once (a few at a time cost a second per few); this bounds the descriptors
// and the daemon's load at a few hundred containers.
inline constexpr std::size_t kEngineParallelRequests = 128;

struct EngineLimits {
    std::chrono::milliseconds time_limit = kEngineTimeLimit;
    std::size_t answer_limit = kEngineAnswerLimit;
    std::size_t parallel_requests = kEngineParallelRequests;
};

// Every container's status, the running containers' figures and the daemon's.
struct EngineFigures {
    std::vector<ContainerStatus> statuses;     // every container, in the list's order
    std::vector<ContainerFigures> containers;  // the running ones whose stats came
    std::optional<DaemonFigures> daemon;       // none only in an incomplete collection
    // Why some figures are missing: the time limit came before their answers.
    std::string incomplete;
    std::size_t inspected = 0;  // inspections asked for: the containers not recorded from before
};

// Asks the daemon for all its containers; then the inspections `records`
// does not keep (the event stream said nothing changed them) and the info
// likewise, parallel_requests at a time (a container removed meanwhile is
// left out), keeping what comes; then every running or paused container's
// resource figures, from the kernel as `reading` can, else as the daemon's
// stats, asked for all at once. All within the time limit: when it comes
// after the list, what did arrive is given and `incomplete` says what is
// missing. The daemon's counts by state are the list's. Every connection is
// closed when it returns, a late answer included. Throws EngineAbsent, or EngineError.
EngineFigures collect_engine_figures(const DockerEndpoint& endpoint, ContainerRecords& records,
                                     ResourceReading& reading, const EngineLimits& limits = {});

// The same with nothing recorded and the daemon's stats: every container inspected.
EngineFigures collect_engine_figures(const DockerEndpoint& endpoint, const EngineLimits& limits = {});

}  // namespace nimbrel::containers
