#pragma once

#include "containers/cache.hpp"
#include "containers/fetchers.hpp"
#include "core/json.hpp"
#include "core/waiting.hpp"

#include <string>
#include <string_view>

// The cache keys: the two container routes share the stats.
inline constexpr std::string_view kDockerStatsKey = "docker_stats";
inline constexpr std::string_view kDockerInfoKey = "docker_info";

// The three container handlers. Each replies with its answer, at once when the
// cache holds it, otherwise when the run of docker it joined or started (on
// `run_blocking`) ends; it returns what withdraws the request.

// The container records (possibly none).
Withdraw get_docker_containers(DockerCache& cache, const DockerTool& docker, Reply reply,
                               const RunBlocking& run_blocking);

// The first record whose name is `container_name` exactly; HttpError 404
// "Container {container_name} not found" (no log line) when there is none.
Withdraw get_docker_container(DockerCache& cache, const DockerTool& docker, const std::string& container_name,
                              Reply reply, const RunBlocking& run_blocking);

// The daemon summary.
Withdraw get_docker_info(DockerCache& cache, const DockerTool& docker, Reply reply, const RunBlocking& run_blocking);

// The same three answers when the cache holds what they need, at once and
// without copying it; null when they would have to fetch or join a fetch.
SharedValue cached_docker_containers(DockerCache& cache);
SharedValue cached_docker_container(DockerCache& cache, const std::string& container_name);  // may throw the 404
SharedValue cached_docker_info(DockerCache& cache);
