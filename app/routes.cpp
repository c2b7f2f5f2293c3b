#include "app/routes.hpp"

#include "app/app_info.hpp"
#include "app/health.hpp"
#include "app/metrics.hpp"
#include "app/status_page.hpp"
#include "containers/handlers.hpp"
#include "core/metrics_text.hpp"

#include <memory>

namespace {

JsonValue string_member() { return JsonObject{{"type", "string"}}; }
JsonValue boolean_member() { return JsonObject{{"type", "boolean"}}; }
JsonValue integer_member() { return JsonObject{{"type", "integer"}}; }
JsonValue number_member() { return JsonObject{{"type", "number"}}; }
JsonValue array_of(JsonValue items) { return JsonObject{{"type", "array"}, {"items", std::move(items)}}; }

// An object schema whose members are all present, in this order.
JsonValue object_schema(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
    JsonObject properties;
    JsonArray required;
    for (const auto& [name, schema] : members) {
        properties[name] = schema;
        required.emplace_back(name);
    }
    return JsonObject{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// An object keyed by disk, share or CPU section name.
JsonValue keyed_schema(JsonValue member_schema) {
    return JsonObject{{"type", "object"}, {"additionalProperties", std::move(member_schema)}};
}

// A value the cache holds, as an answer given at once; none when it holds none.
std::optional<HandlerAnswer> held(SharedValue value) {
    if (!value) return std::nullopt;
    return HandlerAnswer(std::move(value));
}

JsonValue cpu_schema() { return object_schema({{"usage", integer_member()}}); }

JsonValue disk_schema() {
    return object_schema({{"model", string_member()},
                          {"status", string_member()},
                          {"total_space", integer_member()},
                          {"free_space", integer_member()},
                          {"used_space", integer_member()},
                          {"percent", number_member()},
                          {"temperature", integer_member()},
                          {"errors", integer_member()}});
}

JsonValue share_schema() {
    return object_schema({{"total_space", integer_member()},
                          {"free_space", integer_member()},
                          {"used_space", integer_member()},
                          {"percent_used", number_member()}});
}

}  // namespace

std::vector<Route> make_routes(const Sources& sources) {
    std::vector<Route> routes;
    const std::string& dir = sources.state_dir;
    routes.push_back({.path = "/api/cpu",
                      .summary = "Get CPU usage information",
                      .tag = "CPU",
                      .name = "get_cpu",
                      .handler = [dir](const std::string&) { return get_cpu(dir); },
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(cpu_schema())});
    routes.push_back({.path = "/api/disks",
                      .summary = "Get all disks information",
                      .tag = "Disks",
                      .name = "get_disks",
                      .handler = [dir](const std::string&) { return get_disks(dir); },
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(disk_schema())});
    routes.push_back({.path = "/api/disk/{disk_id}",
                      .summary = "Get information for a specific disk",
                      .tag = "Disks",
                      .name = "get_disk",
                      .handler = [dir](const std::string& disk_id) { return get_disk(disk_id, dir); },
                      .may_be_not_found = true,
                      .answer_schema = disk_schema()});
    routes.push_back({.path = "/api/shares",
                      .summary = "Get shares information",
                      .tag = "Shares",
                      .name = "get_shares",
                      .handler = [dir](const std::string&) { return get_shares(dir); },
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(share_schema())});
    routes.push_back({.path = "/api/share/{share_name}",
                      .summary = "Get information for a specific share",
                      .tag = "Shares",
                      .name = "get_share",
                      .handler = [dir](const std::string& share_name) { return get_share(share_name, dir); },
                      .may_be_not_found = true,
                      .answer_schema = share_schema()});
    routes.push_back({.path = "/api/ram",
                      .summary = "Get RAM usage information",
                      .tag = "RAM",
                      .name = "get_ram",
                      .handler = [path = sources.meminfo](const std::string&) { return get_ram(path); },
                      .answer_schema = object_schema({{"total_memory_kb", string_member()},
                                                      {"free_memory_kb", string_member()},
                                                      {"available_memory_kb", string_member()},
                                                      {"cached_memory_kb", string_member()},
                                                      {"buffer_memory_kb", string_member()},
                                                      {"used_memory_percent", number_member()}})});
    routes.push_back({.path = "/api/loadavg",
                      .summary = "Get system load average",
                      .tag = "System",
                      .name = "get_loadavg",
                      .handler = [path = sources.loadavg](const std::string&) { return get_loadavg(path); },
                      .answer_schema = object_schema({{"load_avg_1m", string_member()},
                                                      {"load_avg_5m", string_member()},
                                                      {"load_avg_15m", string_member()}})});
    routes.push_back({.path = "/api/uptime",
                      .summary = "Get system uptime",
                      .tag = "System",
                      .name = "get_uptime",
                      .handler = [path = sources.uptime](const std::string&) { return get_uptime(path); },
                      .answer_schema = object_schema({{"uptime_seconds", number_member()},
                                                      {"uptime_days", integer_member()},
                                                      {"uptime_hours", integer_member()},
                                                      {"uptime_minutes", integer_member()},
                                                      {"uptime_seconds_remainder", integer_member()}})});

    // Created empty, with no window begun; the three container routes share it.
    auto cache = std::make_shared<DockerCache>(sources.docker_clocks);
    const DockerTool& docker = sources.docker;
    JsonValue container_record = object_schema({{"container_id", string_member()},
                                                {"name", string_member()},
                                                {"cpu_usage", string_member()},
                                                {"memory_usage", string_member()},
                                                {"network_io", string_member()},
                                                {"block_io", string_member()},
                                                {"pids", string_member()}});
    routes.push_back({.path = "/api/docker/containers",
                      .summary = "Get Docker container statistics. Cached for 1 minute.",
                      .tag = "Docker",
                      .name = "get_docker_containers",
                      .wait_for_answer =
                          [cache, docker](const std::string&, Reply reply, const RunBlocking& run_blocking) {
                              return get_docker_containers(*cache, docker, std::move(reply), run_blocking);
                          },
                      .answer_at_once = [cache](const std::string&) { return held(cached_docker_containers(*cache)); },
                      .answer_schema = array_of(container_record)});
    routes.push_back({.path = "/api/docker/container/{container_name}",
                      .summary = "Get Docker container statistics by name. Cached for 1 minute.",
                      .tag = "Docker",
                      .name = "get_docker_container",
                      .wait_for_answer =
                          [cache, docker](const std::string& container_name, Reply reply,
                                          const RunBlocking& run_blocking) {
                              return get_docker_container(*cache, docker, container_name, std::move(reply),
                                                          run_blocking);
                          },
                      .answer_at_once =
                          [cache](const std::string& container_name) {
                              return held(cached_docker_container(*cache, container_name));
                          },
                      .may_be_not_found = true,
                      .answer_schema = container_record});
    // The values are docker's own, copied whatever their type; these are the types it gives.
    routes.push_back({.path = "/api/docker/info",
                      .summary = "Get Docker daemon information. Cached for 1 minute.",
                      .tag = "Docker",
                      .name = "get_docker_info",
                      .wait_for_answer =
                          [cache, docker](const std::string&, Reply reply, const RunBlocking& run_blocking) {
                              return get_docker_info(*cache, docker, std::move(reply), run_blocking);
                          },
                      .answer_at_once = [cache](const std::string&) { return held(cached_docker_info(*cache)); },
                      .answer_schema = object_schema({{"containers", object_schema({{"total", integer_member()},
                                                                                    {"running", integer_member()},
                                                                                    {"paused", integer_member()},
                                                                                    {"stopped", integer_member()}})},
                                                      {"images", integer_member()},
                                                      {"storage_driver", string_member()}})});

    // A scrape reads every source afresh but the containers: a collection of
    // the Docker daemon's API serves the scrapes of five seconds.
    MetricsSources metrics_sources{sources.state_dir, sources.meminfo, sources.loadavg, sources.uptime};
    auto containers = std::make_shared<ContainerFiguresSource>(
        [api = sources.docker_api, limits = sources.docker_api_limits] { return collect_engine_figures(api, limits); });
    auto health = std::make_shared<SourceHealth>();
    auto scrape = [metrics_sources, health](const ContainerCollection& collection) -> HandlerAnswer {
        return JsonText{scrape_metrics(metrics_sources, collection, *health, VERSION)};
    };
    routes.push_back({.path = "/metrics",
                      .summary = "Get the system statistics as Prometheus metrics",
                      .tag = "Metrics",
                      .name = "get_metrics",
                      .wait_for_answer =
                          [containers, scrape](const std::string&, Reply reply, const RunBlocking& run_blocking) {
                              return containers->wait(
                                  [scrape, reply = std::move(reply)](ContainerFiguresSource::Result collection) {
                                      reply([scrape, collection] { return scrape(*collection); });
                                  },
                                  run_blocking);
                          },
                      .answer_at_once = [containers, scrape](const std::string&) -> std::optional<HandlerAnswer> {
                          auto collection = containers->fresh();
                          if (!collection) return std::nullopt;
                          return scrape(*collection);
                      },
                      .answer_schema = string_member(),
                      .content_type = kMetricsContentType,
                      .compress = true});

    // Containers are not judged: their figures come from a docker run that can take seconds.
    routes.push_back({.path = "/api/health",
                      .summary = "Get the health verdict: 200 when healthy, 503 when not",
                      .tag = "Health",
                      .name = "get_health",
                      .make_answer = [dir](const std::string&) { return health_answer(health_verdict(dir)); },
                      .answer_schema = object_schema(
                          {{"healthy", boolean_member()},
                           {"problems", array_of(object_schema(
                                            {{"kind", JsonObject{{"type", "string"},
                                                                 {"enum", JsonArray{"disk", "share", "file"}}}},
                                             {"name", string_member()},
                                             {"problem", string_member()}}))}}),
                      .answer_503 = "Not healthy: the problems are listed"});
    routes.push_back({.path = "/",
                      .summary = "Get the status page, for a browser",
                      .tag = "Page",
                      .name = "get_status_page",
                      .make_answer = [](const std::string&) { return status_page_answer(); },
                      .answer_schema = string_member(),
                      .content_type = kStatusPageContentType,
                      .compress = true});
    return routes;
}
