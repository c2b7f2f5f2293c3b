#pragma once

#include "containers/cache.hpp"
#include "containers/fetchers.hpp"
#include "core/json.hpp"

#include <memory>
#include <string>
#include <string_view>

// The cache keys: the two container routes share the stats.
inline constexpr std::string_view kDockerStatsKey = "docker_stats";
inline constexpr std::string_view kDockerInfoKey = "docker_info";

// The container records (possibly none).
JsonValue get_docker_containers(DockerCache& cache, const DockerTool& docker);

// The first record whose name is `container_name` exactly; HttpError 404
// "Container {container_name} not found" (no log line) when there is none.
JsonValue get_docker_container(DockerCache& cache, const DockerTool& docker, const std::string& container_name);

// The daemon summary.
JsonValue get_docker_info(DockerCache& cache, const DockerTool& docker);

// The same three answers when the cache holds what they need, at once and
// without copying it; null when they would have to fetch or wait for a fetch.
using CachedAnswer = std::shared_ptr<const JsonValue>;
CachedAnswer cached_docker_containers(DockerCache& cache);
CachedAnswer cached_docker_container(DockerCache& cache, const std::string& container_name);  // may throw the 404
CachedAnswer cached_docker_info(DockerCache& cache);
