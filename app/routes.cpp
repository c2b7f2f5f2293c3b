#include "app/routes.hpp"

#include "app/app_info.hpp"
#include "app/metrics.hpp"
#include "containers/collector.hpp"
#include "containers/handlers.hpp"
#include "core/log.hpp"
#include "core/metrics_text.hpp"
#include "kernel/collectors.hpp"
#include "statefiles/collectors.hpp"

#include <memory>

namespace {

JsonValue string_member() { return JsonObject{{"type", "string"}}; }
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

// A handler that answers at once with the JSON text `answer(param)` gives.
template <typename Answer>
Handler at_once(Answer answer) {
    return [answer](const Request& request, const Reply& reply) -> Withdraw {
        reply(Result(answer(request.param)));
        return {};
    };
}

// A container request's result as its answer: the value's JSON text, its
// failure, and too many waiting the 503.
Result container_answer(ContainerResult result) {
    if (const auto* value = std::get_if<SharedValue>(&result)) return to_json_text(**value);
    if (auto* e = std::get_if<HttpError>(&result)) return std::move(*e);
    if (auto* failure = std::get_if<Failure>(&result)) return InternalError{std::move(failure->what)};
    const auto& busy = std::get<TooManyWaiting>(result);
    if (busy.first_of_run)
        logger().error("More than {} requests are waiting for one run of docker ({}); the others are answered 503",
                       kMaxWaitersPerRun, busy.key);
    return HttpError(503, std::string(kDockerBusyDetail));
}

// Replies with a container request's answer, written on the request's own thread.
ContainerDone reply_with(Reply reply) {
    return [reply = std::move(reply)](ContainerResult result) {
        reply([result = std::move(result)]() mutable { return container_answer(std::move(result)); });
    };
}

// What a scrape reads: every source afresh but the containers, whose figures
// come from a collection of the Docker daemon's API that serves the scrapes of
// five seconds.
struct Metrics {
    explicit Metrics(const Sources& sources)
        : cpu(cpu_collector(sources.state_dir)),
          disks(disks_collector(sources.state_dir)),
          shares(shares_collector(sources.state_dir)),
          meminfo(memory_collector(sources.meminfo)),
          loadavg(load_collector(sources.loadavg)),
          uptime(uptime_collector(sources.uptime)),
          containers([api = sources.docker_api,
                      limits = sources.docker_api_limits] { return collect_engine_figures(api, limits); },
                     sources.docker_api_clock) {}

    const Collector cpu, disks, shares, meminfo, loadavg, uptime;
    ContainerFiguresSource containers;
    SourceHealth health;

    std::string scrape(const ContainerCollection& collection) {
        const Collector docker = container_collector(collection);
        return scrape_metrics({{"cpu", cpu},
                               {"disks", disks},
                               {"shares", shares},
                               {"meminfo", meminfo},
                               {"loadavg", loadavg},
                               {"uptime", uptime},
                               {"docker", docker}},
                              health, VERSION);
    }
};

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
                      .handler = at_once([dir](const std::string&) { return get_cpu(dir); }),
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(cpu_schema())});
    routes.push_back({.path = "/api/disks",
                      .summary = "Get all disks information",
                      .tag = "Disks",
                      .name = "get_disks",
                      .handler = at_once([dir](const std::string&) { return get_disks(dir); }),
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(disk_schema())});
    routes.push_back({.path = "/api/disk/{disk_id}",
                      .summary = "Get information for a specific disk",
                      .tag = "Disks",
                      .name = "get_disk",
                      .handler = at_once([dir](const std::string& disk_id) { return get_disk(disk_id, dir); }),
                      .may_be_not_found = true,
                      .answer_schema = disk_schema()});
    routes.push_back({.path = "/api/shares",
                      .summary = "Get shares information",
                      .tag = "Shares",
                      .name = "get_shares",
                      .handler = at_once([dir](const std::string&) { return get_shares(dir); }),
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(share_schema())});
    routes.push_back({.path = "/api/share/{share_name}",
                      .summary = "Get information for a specific share",
                      .tag = "Shares",
                      .name = "get_share",
                      .handler = at_once([dir](const std::string& share_name) { return get_share(share_name, dir); }),
                      .may_be_not_found = true,
                      .answer_schema = share_schema()});
    routes.push_back({.path = "/api/ram",
                      .summary = "Get RAM usage information",
                      .tag = "RAM",
                      .name = "get_ram",
                      .handler = at_once([path = sources.meminfo](const std::string&) { return to_json_text(get_ram(path)); }),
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
                      .handler = at_once([path = sources.loadavg](const std::string&) { return to_json_text(get_loadavg(path)); }),
                      .answer_schema = object_schema({{"load_avg_1m", string_member()},
                                                      {"load_avg_5m", string_member()},
                                                      {"load_avg_15m", string_member()}})});
    routes.push_back({.path = "/api/uptime",
                      .summary = "Get system uptime",
                      .tag = "System",
                      .name = "get_uptime",
                      .handler = at_once([path = sources.uptime](const std::string&) { return to_json_text(get_uptime(path)); }),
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
                      .handler =
                          [cache, docker](const Request& request, Reply reply) {
                              return get_docker_containers(*cache, docker, reply_with(std::move(reply)),
                                                           request.run_blocking);
                          },
                      .may_be_busy = true,
                      .answer_schema = array_of(container_record)});
    routes.push_back({.path = "/api/docker/container/{container_name}",
                      .summary = "Get Docker container statistics by name. Cached for 1 minute.",
                      .tag = "Docker",
                      .name = "get_docker_container",
                      .handler =
                          [cache, docker](const Request& request, Reply reply) {
                              return get_docker_container(*cache, docker, request.param, reply_with(std::move(reply)),
                                                          request.run_blocking);
                          },
                      .may_be_not_found = true,
                      .may_be_busy = true,
                      .answer_schema = container_record});
    // The values are docker's own, copied whatever their type; these are the types it gives.
    routes.push_back({.path = "/api/docker/info",
                      .summary = "Get Docker daemon information. Cached for 1 minute.",
                      .tag = "Docker",
                      .name = "get_docker_info",
                      .handler =
                          [cache, docker](const Request& request, Reply reply) {
                              return get_docker_info(*cache, docker, reply_with(std::move(reply)),
                                                     request.run_blocking);
                          },
                      .may_be_busy = true,
                      .answer_schema = object_schema({{"containers", object_schema({{"total", integer_member()},
                                                                                    {"running", integer_member()},
                                                                                    {"paused", integer_member()},
                                                                                    {"stopped", integer_member()}})},
                                                      {"images", integer_member()},
                                                      {"storage_driver", string_member()}})});

    auto metrics = std::make_shared<Metrics>(sources);
    // The description lists a 503 for /metrics as for the container routes, though a scrape past
    // the waiters of one collection is answered without the containers.
    routes.push_back({.path = "/metrics",
                      .summary = "Get the system statistics as Prometheus metrics",
                      .tag = "Metrics",
                      .name = "get_metrics",
                      .handler =
                          [metrics](const Request& request, Reply reply) {
                              return metrics->containers.get(
                                  [metrics, reply = std::move(reply)](ContainerFiguresSource::Result collection) {
                                      reply([metrics, collection]() -> Result { return metrics->scrape(*collection); });
                                  },
                                  request.run_blocking);
                          },
                      .may_be_busy = true,
                      .answer_schema = string_member(),
                      .content_type = kMetricsContentType,
                      .compress = true});
    return routes;
}
