/*
 * Answers requests for container data through the cache, handing it the fetch to run when it holds
 * no answer. The list and the single container use one key, so they share a stored list and a run
 * in flight; the record is picked out afterwards.
 */
#include "containers/handlers.hpp"

#include "core/http_error.hpp"

namespace {

// Returns a reference into `records`, which the caller must keep alive.
const JsonValue& record_named(const JsonValue& records, const std::string& container_name) {
    for (const auto& record : records.as_array())
        if (const auto* name = record.as_object().if_contains("name"); name && name->is_string() && name->get_string() == container_name)
            return record;
    throw HttpError(404, "Container " + container_name + " not found");
}

// The record within the cached list, sharing the list's ownership.
SharedValue shared_record(const SharedValue& records, const std::string& container_name) {
    // Points at the record but owns the whole list, which therefore stays alive as long as the
    // record is held.
    return SharedValue(records, &record_named(*records, container_name));
}

Withdraw docker_stats(DockerCache& cache, const DockerTool& docker, Reply reply, const RunBlocking& run_blocking) {
    return cache.wait(std::string(kDockerStatsKey), [docker] { return fetch_docker_stats(docker); }, std::move(reply),
                      run_blocking);
}

}  // namespace

Withdraw get_docker_containers(DockerCache& cache, const DockerTool& docker, Reply reply,
                               const RunBlocking& run_blocking) {
    return docker_stats(cache, docker, std::move(reply), run_blocking);
}

Withdraw get_docker_container(DockerCache& cache, const DockerTool& docker, const std::string& container_name,
                              Reply reply, const RunBlocking& run_blocking) {
    // The lookup waits until the receiver calls the outcome, so a failed fetch or the 404 surfaces
    // there and not in the cache's callback.
    auto reply_with_record = [container_name, reply = std::move(reply)](Outcome records) {
        reply([container_name, records = std::move(records)]() -> HandlerAnswer {
            return shared_record(std::get<SharedValue>(records()), container_name);
        });
    };
    return docker_stats(cache, docker, std::move(reply_with_record), run_blocking);
}

Withdraw get_docker_info(DockerCache& cache, const DockerTool& docker, Reply reply, const RunBlocking& run_blocking) {
    return cache.wait(std::string(kDockerInfoKey), [docker] { return fetch_docker_info(docker); }, std::move(reply),
                      run_blocking);
}

SharedValue cached_docker_containers(DockerCache& cache) {
    return cache.find(kDockerStatsKey);
}

SharedValue cached_docker_container(DockerCache& cache, const std::string& container_name) {
    SharedValue records = cache.find(kDockerStatsKey);
    // Null means that no list is cached; a cached list without the name throws the 404 instead.
    if (!records) return nullptr;
    return shared_record(records, container_name);
}

SharedValue cached_docker_info(DockerCache& cache) {
    return cache.find(kDockerInfoKey);
}
