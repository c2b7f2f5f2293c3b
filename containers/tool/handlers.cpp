/*
 * Connects the container routes to the cache by pairing each cache key with the fetcher that fills
 * it. The list and single-container routes both go through docker_stats, so one run of docker can
 * serve both; the single-container route then picks its record out of the shared list.
 */
#include "containers/tool/handlers.hpp"

#include "core/http_error.hpp"

namespace nimbrel::containers {

namespace {

// The record within the cached list, sharing the list's ownership; HttpError 404 when there is none.
ContainerResult record_named(const SharedValue& records, const std::string& container_name) {
    // The result points into the list instead of copying the record, and keeps the whole list
    // alive even after the cache drops it.
    for (const auto& record : records->as_array())
        if (const auto* name = record.as_object().if_contains("name");
            name && name->is_string() && name->get_string() == container_name)
            return SharedValue(records, &record);
    return core::HttpError(404, "Container " + container_name + " not found");
}

Withdraw docker_stats(DockerCache& cache, const DockerTool& docker, ContainerDone done,
                      const RunBlocking& run_blocking) {
    // docker is captured by value because the fetch may run after this call has returned.
    return cache.get(std::string(kDockerStatsKey), [docker] { return fetch_docker_stats(docker); }, std::move(done),
                     run_blocking);
}

}  // namespace

Withdraw get_docker_containers(DockerCache& cache, const DockerTool& docker, ContainerDone done,
                               const RunBlocking& run_blocking) {
    return docker_stats(cache, docker, std::move(done), run_blocking);
}

Withdraw get_docker_container(DockerCache& cache, const DockerTool& docker, const std::string& container_name,
                              ContainerDone done, const RunBlocking& run_blocking) {
    // The lookup wraps done, outside the cache: a 404 for one name leaves the cached list in place
    // for other requests. Failures and refusals pass through unchanged.
    auto with_record = [container_name, done = std::move(done)](ContainerResult records) {
        if (const auto* list = std::get_if<SharedValue>(&records)) return done(record_named(*list, container_name));
        done(std::move(records));
    };
    return docker_stats(cache, docker, std::move(with_record), run_blocking);
}

Withdraw get_docker_info(DockerCache& cache, const DockerTool& docker, ContainerDone done,
                         const RunBlocking& run_blocking) {
    return cache.get(std::string(kDockerInfoKey), [docker] { return fetch_docker_info(docker); }, std::move(done),
                     run_blocking);
}

}  // namespace nimbrel::containers
