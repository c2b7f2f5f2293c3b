#include "containers/handlers.hpp"

#include "core/http_error.hpp"

namespace {

DockerCache::Value docker_stats(DockerCache& cache, const DockerTool& docker) {
    return cache.get(std::string(kDockerStatsKey), [&docker] { return fetch_docker_stats(docker); });
}

const JsonValue& record_named(const JsonValue& records, const std::string& container_name) {
    for (const auto& record : records.as_array())
        if (const auto* name = record.as_object().if_contains("name"); name && name->is_string() && name->get_string() == container_name)
            return record;
    throw HttpError(404, "Container " + container_name + " not found");
}

}  // namespace

JsonValue get_docker_containers(DockerCache& cache, const DockerTool& docker) {
    return *docker_stats(cache, docker);
}

JsonValue get_docker_container(DockerCache& cache, const DockerTool& docker, const std::string& container_name) {
    return record_named(*docker_stats(cache, docker), container_name);
}

JsonValue get_docker_info(DockerCache& cache, const DockerTool& docker) {
    return *cache.get(std::string(kDockerInfoKey), [&docker] { return fetch_docker_info(docker); });
}

CachedAnswer cached_docker_containers(DockerCache& cache) {
    return cache.find(kDockerStatsKey);
}

CachedAnswer cached_docker_container(DockerCache& cache, const std::string& container_name) {
    DockerCache::Value records = cache.find(kDockerStatsKey);
    if (!records) return nullptr;
    return CachedAnswer(records, &record_named(*records, container_name));  // shares the entry's ownership
}

CachedAnswer cached_docker_info(DockerCache& cache) {
    return cache.find(kDockerInfoKey);
}
