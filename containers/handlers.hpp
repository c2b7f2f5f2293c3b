#pragma once

#include "app/json.hpp"
#include "containers/cache.hpp"
#include "containers/fetchers.hpp"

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
