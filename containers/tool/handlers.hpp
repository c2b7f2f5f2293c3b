#pragma once

#include "containers/tool/cache.hpp"
#include "containers/tool/fetchers.hpp"

#include <string>
#include <string_view>

namespace nimbrel::containers {

// The cache keys: the two container routes share the stats.
inline constexpr std::string_view kDockerStatsKey = "docker_stats";
inline constexpr std::string_view kDockerInfoKey = "docker_info";

// The three container handlers. Each gives `done` its result, at once when the
// cache holds it, otherwise when the run of docker it joined or started (on
// `run_blocking`) ends; it returns what withdraws the request.

// The container records (possibly none).
Withdraw get_docker_containers(DockerCache& cache, const DockerTool& docker, ContainerDone done,
                               const RunBlocking& run_blocking);

// The first record whose name is `container_name` exactly; HttpError 404
// "Container {container_name} not found" (no log line) when there is none.
Withdraw get_docker_container(DockerCache& cache, const DockerTool& docker, const std::string& container_name,
                              ContainerDone done, const RunBlocking& run_blocking);

// The daemon summary.
Withdraw get_docker_info(DockerCache& cache, const DockerTool& docker, ContainerDone done,
                         const RunBlocking& run_blocking);

}  // namespace nimbrel::containers
