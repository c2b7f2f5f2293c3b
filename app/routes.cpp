/*
 * Builds the table of routes, each a path with its handler and the description of its answer.
 * Handlers made by at_once reply before they return; those of the container routes and of the
 * scrape pass the reply on in a completion that turns the result into an answer. What several
 * routes need is created once in make_routes and captured in the handlers as shared pointers. The
 * order there matters: the state files and the sensor reader come before the sampling built on
 * them, and the sampling before the metrics, which take its interfaces and its sampler.
 */
#include "app/routes.hpp"

#include "app/app_info.hpp"
#include "app/health.hpp"
#include "app/history_feed.hpp"
#include "app/history_route.hpp"
#include "app/metrics.hpp"
#include "app/status_page.hpp"
#include "containers/engine/container_metrics.hpp"
#include "containers/engine/event_watch.hpp"
#include "containers/tool/handlers.hpp"
#include "containers/engine/socket_access.hpp"
#include "core/memo.hpp"
#include "core/log.hpp"
#include "core/metrics_text.hpp"
#include "http/gzip.hpp"
#include "kernel/kernel_metrics.hpp"
#include "kernel/network.hpp"
#include "kernel/sensors.hpp"
#include "statefiles/array.hpp"
#include "statefiles/statefile_metrics.hpp"
#include "statefiles/health.hpp"

#include <memory>

namespace nimbrel::app {

namespace {

core::JsonValue string_member() { return core::JsonObject{{"type", "string"}}; }
core::JsonValue boolean_member() { return core::JsonObject{{"type", "boolean"}}; }
core::JsonValue integer_member() { return core::JsonObject{{"type", "integer"}}; }
core::JsonValue number_member() { return core::JsonObject{{"type", "number"}}; }
core::JsonValue nullable_number_member() { return core::JsonObject{{"type", "number"}, {"nullable", true}}; }
core::JsonValue array_of(core::JsonValue items) {
    return core::JsonObject{{"type", "array"}, {"items", std::move(items)}};
}

// An object schema whose members are all present, in this order.
core::JsonValue object_schema(std::initializer_list<std::pair<std::string_view, core::JsonValue>> members) {
    core::JsonObject properties;
    core::JsonArray required;
    for (const auto& [name, schema] : members) {
        // The elements of an initializer list are const, so each schema is copied here; std::move
        // would copy as well.
        properties[name] = schema;
        // Each name given is required. A value that may be unknown is therefore wrapped in
        // nullable() and its member kept, as speed_mbps is: present in the answer, but perhaps
        // null.
        required.emplace_back(name);
    }
    return core::JsonObject{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// An object keyed by disk, share or CPU section name.
core::JsonValue keyed_schema(core::JsonValue member_schema) {
    // The keys are names known only when the answer is made, so none is listed under properties:
    // /api/disks describes any key as holding one disk_schema().
    return core::JsonObject{{"type", "object"}, {"additionalProperties", std::move(member_schema)}};
}

// A handler that answers at once with the JSON text `answer(param)` gives.
template <typename Make>
http::Handler at_once(Make answer) {
    // The answer is made before the reply is called, so an exception from `answer` leaves the
    // handler with no reply sent. Nothing is left waiting after the return, hence the empty
    // Withdraw. The closure is not mutable, so `answer` is called as const: a lambda that must
    // change something keeps it behind a pointer, as the health route does with its memo.
    return [answer](const http::Request& request, const http::Reply& reply) -> http::Withdraw {
        reply(http::Result(answer(request.param)));
        return {};
    };
}

// A container request's result as its answer: the value's JSON text, its
// failure, and too many waiting the 503.
http::Result container_answer(containers::ContainerResult result) {
    // The alternatives are tried in turn, and the last is taken without a test. One added to
    // ContainerResult needs its own branch above the std::get, which would otherwise throw
    // std::bad_variant_access for it.
    if (const auto* value = std::get_if<containers::SharedValue>(&result)) return core::to_json_text(**value);
    if (auto* e = std::get_if<core::HttpError>(&result)) return std::move(*e);
    if (auto* failure = std::get_if<containers::Failure>(&result)) return http::InternalError{std::move(failure->what)};
    const auto& busy = std::get<containers::TooManyWaiting>(result);
    // The log line is written only for a result marked first_of_run; the others get the same 503
    // without one, so that a crowd of refused requests does not fill the log.
    if (busy.first_of_run)
        core::logger().error(
            "More than {} requests are waiting for one run of docker ({}); the others are answered 503",
            containers::kMaxWaitersPerRun, busy.key);
    return core::HttpError(503, std::string(kDockerBusyDetail));
}

// Replies with a container request's answer, written on the request's own thread.
containers::ContainerDone reply_with(http::Reply reply) {
    return [reply = std::move(reply)](containers::ContainerResult result) {
        // The reply is given a function instead of a finished answer, so the JSON text is written
        // where that function is run and not in the completion that brought the result. The
        // function moves the result out, hence mutable, and is good for one call.
        reply([result = std::move(result)]() mutable { return container_answer(std::move(result)); });
    };
}

// What a scrape reads: every source afresh but the containers, whose figures
// come from a collection of the Docker daemon's API that serves the scrapes of
// a second; the containers' inspections are recorded while the daemon's event
// stream says nothing changed them.
struct Metrics {
    // The collection's lambda keeps a bare `this` and reaches `watch`, `records` and `reading`
    // through it, so a Metrics must stay where it was built: make_routes makes it with make_shared
    // and passes the pointer around. The initialisers run in the order the members are declared
    // in, whatever their order here.
    Metrics(const Sources& sources, const std::shared_ptr<const statefiles::StateFiles>& state_files,
            std::shared_ptr<const kernel::InterfaceDirectory> interfaces, std::shared_ptr<const core::Sampler> sampler,
            std::shared_ptr<kernel::SensorReader> sensor_reader)
        : cpu(statefiles::cpu_collector(state_files)),
          disks(statefiles::disks_collector(state_files)),
          shares(statefiles::shares_collector(state_files)),
          meminfo(kernel::memory_collector(sources.meminfo)),
          loadavg(kernel::load_collector(sources.loadavg)),
          uptime(kernel::uptime_collector(sources.uptime)),
          network(kernel::network_collector(sources.net_dev, std::move(interfaces), std::move(sampler))),
          sensors(kernel::sensors_collector(std::move(sensor_reader))),
          reading(sources.docker_kernel),
          watch(sources.docker_api, records, sources.docker_events),
          containers(
              [this, api = sources.docker_api, limits = sources.docker_api_limits] {
                  // The first collection starts the watch and lists once its stream is open; a later one retries
                  // a stream that could not reach the daemon at once, rather than after its back-off.
                  if (api.failure.empty()) watch.start_or_retry();
                  // Both handlers rethrow, so the collection still fails for its source; they only
                  // decide whether a refusing socket is reported on the way out. An absent engine
                  // passes without that report.
                  try {
                      return containers::collect_engine_figures(api, records, reading, limits);
                  } catch (const containers::EngineAbsent&) {
                      throw;
                  } catch (const containers::EngineError&) {
                      // A refusing socket that came since start-up is named once too.
                      if (api.failure.empty() && !api.socket_path.empty())
                          containers::report_socket_refusal_once(api.socket_path);
                      throw;
                  }
              },
              sources.docker_api_clock) {}

    const core::Collector cpu, disks, shares, meminfo, loadavg, uptime, network, sensors;
    // Declared before `watch`, which takes it at construction, and before `containers`, whose
    // collections use it. Destruction runs the other way: the figures' source goes first, then the
    // watch, then the reading and the records, so neither user is left with dead records.
    containers::ContainerRecords records;
    containers::ResourceReading reading;
    containers::EventWatch watch;  // before the source, whose collections use it, is gone
    containers::ContainerFiguresSource containers;
    SourceHealth health;
    // Most of a scrape is what the last one said (the arrays' names and sizes,
    // the containers of one collection): only the sources whose text changed
    // are compressed again.
    http::PartedGzip gzip;

    // The scrape's text, gzip-compressed when the client takes it.
    http::Result scrape(containers::ContainerFiguresSource::Result collection, bool compressed) {
        // The containers' collector is made from the collection handed in, so it is new for each
        // scrape where the others are members. It has a name because MetricsSource keeps only a
        // reference, which must hold until scrape_metrics returns.
        const core::Collector docker = containers::container_collector(std::move(collection));
        // The list's order is the order of the text. Without shared text these nine sources make
        // seven parts, since meminfo and loadavg leave theirs open until uptime ends it, and the
        // families scrape_metrics adds at the end make the eighth. Text written between those
        // three would join their part.
        ScrapeText scrape = scrape_metrics({{"cpu", cpu},
                                            {"disks", disks},
                                            {"shares", shares},
                                            {"meminfo", meminfo, false},  // the kernel's figures, one part
                                            {"loadavg", loadavg, false},
                                            {"uptime", uptime},
                                            {"network", network},
                                            {"sensors", sensors},
                                            {"docker", docker}},
                                           health, VERSION);
        if (!compressed) return scrape.joined();
        std::vector<http::TextPart> parts;
        parts.reserve(scrape.parts.size());
        // These views point into scrape.written and into the shared texts, so `scrape` must stay
        // alive and unchanged until compress returns. `shared` is null for a part written by this
        // scrape, and otherwise goes along with its view.
        for (const auto& part : scrape.parts) parts.push_back({scrape.text_of(part), part.shared});
        return http::Answer{.body = gzip.compress(parts),
                            .content_type = core::kMetricsContentType,
                            .content_encoding = "gzip"};
    }
};

// The answer written for a verdict, remembered while the verdict is (while the state files' bytes are the same).
using HealthAnswerMemo = core::Memo<http::Answer, std::shared_ptr<const statefiles::HealthVerdict>>;

// The sampler of the rates, on its timer while the routes that ask it live,
// and the interfaces' attributes it reads with their counters.
// The history is fed after each sampling.
struct Sampling {
    std::shared_ptr<kernel::InterfaceDirectory> interfaces;
    std::shared_ptr<HistoryFeed> feed;
    std::shared_ptr<core::Sampler> sampler;
    // Last, so that it is built when the feed and the sampler are there and destroyed before they
    // are released: a sampling runs the callback, which uses both.
    core::SamplerTimer timer;

    // The sampler's callback keeps a bare `this` and reads the members `feed` and `sampler`, so a
    // Sampling must stay where it was built. `sampler` is set only when make_shared has returned:
    // a sampling started inside the sampler's constructor would find it not yet set.
    Sampling(const Sources& sources, const std::shared_ptr<const statefiles::StateFiles>& state_files,
             std::shared_ptr<kernel::SensorReader> sensors)
        : interfaces(std::make_shared<kernel::InterfaceDirectory>(sources.net_class)),
          feed(std::make_shared<HistoryFeed>(
              HistoryFeedSources{state_files, sources.meminfo, sources.loadavg, interfaces, std::move(sensors),
                                 sources.sample_clock, sources.wall_clock},
              sources.history)),
          sampler(std::make_shared<core::Sampler>(
              std::vector<core::SamplerSource>{kernel::network_sampler_source(sources.net_dev, interfaces),
                                               statefiles::disks_sampler_source(state_files)},
              sources.sample_clock,
              [this](std::chrono::steady_clock::time_point at) { feed->after_sample(*sampler, at); })),
          timer(sampler, sources.sample_interval) {}
};

// Changes its own copy of the schema, which must hold an object, and keeps the other keys:
// integer_member() comes back with type integer and nullable true.
core::JsonValue nullable(core::JsonValue schema) {
    schema.as_object()["nullable"] = true;
    return schema;
}

// Written by hand beside the route's code: a member added to the JSON of get_network needs its
// line here too. The counters are plain integers, while speed, MTU and the two rates may be null.
core::JsonValue network_schema() {
    return array_of(object_schema(
        {{"name", string_member()},
         {"kind", core::JsonObject{{"type", "string"},
                                   {"enum", core::JsonArray{"physical", "bond", "bridge", "virtual"}}}},
         {"state", string_member()},
         {"speed_mbps", nullable(integer_member())},
         {"mtu", nullable(integer_member())},
         {"receive_bytes", integer_member()},
         {"transmit_bytes", integer_member()},
         {"receive_packets", integer_member()},
         {"transmit_packets", integer_member()},
         {"receive_errors", integer_member()},
         {"transmit_errors", integer_member()},
         {"receive_dropped", integer_member()},
         {"transmit_dropped", integer_member()},
         {"receive_bytes_per_second", nullable(number_member())},
         {"transmit_bytes_per_second", nullable(number_member())}}));
}

core::JsonValue array_schema() {
    return array_of(object_schema({{"name", string_member()},
                                   {"spun_down", nullable(boolean_member())},
                                   {"temperature_celsius", nullable(integer_member())},
                                   {"reads_total", nullable(integer_member())},
                                   {"writes_total", nullable(integer_member())},
                                   {"reads_per_second", nullable(number_member())},
                                   {"writes_per_second", nullable(number_member())},
                                   {"status", string_member()},
                                   {"errors", integer_member()}}));
}

core::JsonValue cpu_schema() { return object_schema({{"usage", integer_member()}}); }

// One disk, used in two ways: as it is for /api/disk/{disk_id}, and as the value under each key
// for /api/disks. share_schema() serves the two share routes likewise.
core::JsonValue disk_schema() {
    return object_schema({{"model", string_member()},
                          {"status", string_member()},
                          {"total_space", integer_member()},
                          {"free_space", integer_member()},
                          {"used_space", integer_member()},
                          {"percent", number_member()},
                          {"temperature", integer_member()},
                          {"errors", integer_member()}});
}

core::JsonValue share_schema() {
    return object_schema({{"total_space", integer_member()},
                          {"free_space", integer_member()},
                          {"used_space", integer_member()},
                          {"percent_used", number_member()}});
}

}  // namespace

// The shared objects made here live on in the handlers that capture them. Dropping the returned
// routes therefore releases the sampling with its timer and the metrics with their watch, unless
// work under way still holds them.
std::vector<http::Route> make_routes(const Sources& sources) {
    std::vector<http::Route> routes;
    // Each state file read once per use, its scan shared by every route, the verdict and the scrape.
    const auto state_files = std::make_shared<const statefiles::StateFiles>(sources.state_dir);
    const auto state = std::make_shared<const statefiles::StateFileRoutes>(state_files);
    // This path has no parameter, so the handler ignores the string that at_once passes; for a
    // path such as /api/disk/{disk_id} it is the value asked for.
    routes.push_back({.path = "/api/cpu",
                      .summary = "Get CPU usage information",
                      .tag = "CPU",
                      .name = "get_cpu",
                      .handler = at_once([state](const std::string&) { return state->get_cpu(); }),
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(cpu_schema())});
    routes.push_back({.path = "/api/disks",
                      .summary = "Get all disks information",
                      .tag = "Disks",
                      .name = "get_disks",
                      .handler = at_once([state](const std::string&) { return state->get_disks(); }),
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(disk_schema())});
    routes.push_back(
        {.path = "/api/disk/{disk_id}",
         .summary = "Get information for a specific disk",
         .tag = "Disks",
         .name = "get_disk",
         .handler = at_once([state](const std::string& disk_id) { return state->get_disk(disk_id); }),
         .may_be_not_found = true,
         .answer_schema = disk_schema()});
    routes.push_back({.path = "/api/shares",
                      .summary = "Get shares information",
                      .tag = "Shares",
                      .name = "get_shares",
                      .handler = at_once([state](const std::string&) { return state->get_shares(); }),
                      .may_be_not_found = true,
                      .answer_schema = keyed_schema(share_schema())});
    routes.push_back(
        {.path = "/api/share/{share_name}",
         .summary = "Get information for a specific share",
         .tag = "Shares",
         .name = "get_share",
         .handler = at_once([state](const std::string& share_name) { return state->get_share(share_name); }),
         .may_be_not_found = true,
         .answer_schema = share_schema()});
    routes.push_back({.path = "/api/ram",
                      .summary = "Get RAM usage information",
                      .tag = "RAM",
                      .name = "get_ram",
                      .handler = at_once([path = sources.meminfo](const std::string&) {
                          // The handler has its own copy of the path, and get_ram is called with
                          // it for each request: no answer is remembered here.
                          return kernel::get_ram(path);
                      }),
                      .answer_schema = object_schema({{"total_memory_kb", string_member()},
                                                      {"free_memory_kb", string_member()},
                                                      {"available_memory_kb", string_member()},
                                                      {"cached_memory_kb", string_member()},
                                                      {"buffer_memory_kb", string_member()},
                                                      {"used_memory_percent", number_member()}})});
    routes.push_back(
        {.path = "/api/loadavg",
         .summary = "Get system load average",
         .tag = "System",
         .name = "get_loadavg",
         .handler = at_once(
             [path = sources.loadavg](const std::string&) { return kernel::get_loadavg(path); }),
         .answer_schema = object_schema(
             {{"load_avg_1m", string_member()}, {"load_avg_5m", string_member()}, {"load_avg_15m", string_member()}})});
    routes.push_back({.path = "/api/uptime",
                      .summary = "Get system uptime",
                      .tag = "System",
                      .name = "get_uptime",
                      .handler = at_once([path = sources.uptime](const std::string&) {
                          return kernel::get_uptime(path);
                      }),
                      .answer_schema = object_schema({{"uptime_seconds", number_member()},
                                                      {"uptime_days", integer_member()},
                                                      {"uptime_hours", integer_member()},
                                                      {"uptime_minutes", integer_member()},
                                                      {"uptime_seconds_remainder", integer_member()}})});

    // Created empty, with no window begun; the three container routes share it.
    auto cache = std::make_shared<containers::DockerCache>(sources.docker_clocks);
    // Only a short name here. Capturing it by copy copies the DockerTool it refers to, so the
    // container handlers do not depend on `sources` staying alive.
    const containers::DockerTool& docker = sources.docker;
    // Describes one container, for the single route as it is and for the list as its item. The
    // figures are described as strings, pids among them, so a client has to parse them.
    core::JsonValue container_record = object_schema({{"container_id", string_member()},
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
                          [cache, docker](const http::Request& request, http::Reply reply) {
                              // The reply is moved into the completion, to be called when the
                              // result is there, perhaps after this handler has returned. What the
                              // call returns is passed back as the request's Withdraw, where
                              // at_once has nothing to give.
                              return containers::get_docker_containers(*cache, docker, reply_with(std::move(reply)),
                                                                       request.run_blocking);
                          },
                      .may_be_busy = true,
                      .answer_schema = array_of(container_record)});
    routes.push_back({.path = "/api/docker/container/{container_name}",
                      .summary = "Get Docker container statistics by name. Cached for 1 minute.",
                      .tag = "Docker",
                      .name = "get_docker_container",
                      .handler =
                          [cache, docker](const http::Request& request, http::Reply reply) {
                              return containers::get_docker_container(
                                  *cache, docker, request.param, reply_with(std::move(reply)), request.run_blocking);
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
                          [cache, docker](const http::Request& request, http::Reply reply) {
                              return containers::get_docker_info(*cache, docker, reply_with(std::move(reply)),
                                                                 request.run_blocking);
                          },
                      .may_be_busy = true,
                      .answer_schema = object_schema({{"containers", object_schema({{"total", integer_member()},
                                                                                    {"running", integer_member()},
                                                                                    {"paused", integer_member()},
                                                                                    {"stopped", integer_member()}})},
                                                      {"images", integer_member()},
                                                      {"storage_driver", string_member()}})});

    // The route, the scrape and the history share it and its readings (one a sampler's beat), so a failing
    // sensor file is logged once for all.
    auto sensor_reader = std::make_shared<kernel::SensorReader>(sources.sensors);
    // Before the scrape, which renders the sampler's last reading of the interfaces.
    auto sampling = std::make_shared<Sampling>(sources, state_files, sensor_reader);
    // The metrics hold the interfaces and the sampler, but not the Sampling whose timer drives it.
    // The timer lives through the routes that capture `sampling`: network, array and history.
    auto metrics = std::make_shared<Metrics>(sources, state_files, sampling->interfaces, sampling->sampler, sensor_reader);
    // The history's container figures come from the scrape's own collection.
    // The collection's work holds the metrics: the source must outlive it, and the feed's thread may run it
    // after the scrape's route is gone.
    sampling->feed->ask_containers_with(
        [weak = std::weak_ptr<Metrics>(metrics)](auto done, const containers::RunBlocking& run_blocking) {
            // The feed holds the metrics weakly, so it does not keep the containers' source and
            // its watch alive by itself. When they are gone the request ends here, and `done` is
            // not called.
            auto alive = weak.lock();
            if (!alive) return;
            // Each piece of work carries its own `alive`, because the collection reaches the
            // metrics through a bare `this` and may run after this call has returned; without it
            // they could be destroyed in mid-collection. `run_blocking` is copied into the
            // wrapper, being a reference to something of the caller's.
            const containers::RunBlocking holding = [alive, run_blocking](std::function<void()> work) {
                run_blocking([alive, work = std::move(work)] { work(); });
            };
            alive->containers.get(std::move(done), holding);
        });
    // The description lists a 503 for /metrics as for the container routes, though a scrape past
    // the waiters of one collection is answered without the containers.
    routes.push_back(
        {.path = "/metrics",
         .summary = "Get the system statistics as Prometheus metrics",
         .tag = "Metrics",
         .name = "get_metrics",
         .handler =
             [metrics](const http::Request& request, http::Reply reply) {
                 // Whether the client takes gzip is read now and kept by value, since the
                 // completion may run when the handler has returned. The completion also holds
                 // `metrics`, so they outlive the route for a scrape under way.
                 return metrics->containers.get(
                     [metrics, reply = std::move(reply), gzip = request.accepts_gzip](
                         containers::ContainerFiguresSource::Result collection) {
                         // The reply gets a function again, so the other sources are read, and the
                         // text rendered and compressed, only when it runs: after the collection
                         // has arrived, and not inside the completion.
                         reply([metrics, collection, gzip]() -> http::Result {
                             return metrics->scrape(collection, gzip);
                         });
                     },
                     request.run_blocking);
             },
         .may_be_busy = true,
         .answer_schema = string_member(),
         .content_type = core::kMetricsContentType,
         .compress = true});

    // Containers are not judged: their figures come from a docker run that can take seconds.
    routes.push_back(
        {.path = "/api/health",
         .summary = "Get the health verdict: 200 when healthy, 503 when not",
         .tag = "Health",
         .name = "get_health",
         .handler = at_once([judge = std::make_shared<const statefiles::HealthJudge>(state_files),
                             memo = std::make_shared<HealthAnswerMemo>()](const std::string&) {
             // The judge is asked on each request, and health_answer is needed only when the memo
             // has no answer for the verdict. The dereference copies the remembered answer into
             // the request's result. The memo is behind a shared pointer so that copies of the
             // handler share one, and so that a const closure can change it.
             return *memo->get(judge->verdict(), [](const auto& verdict) { return health_answer(*verdict); });
         }),
         .answer_schema = object_schema(
             {{"healthy", boolean_member()},
              {"problems",
               array_of(object_schema(
                   {{"kind", core::JsonObject{{"type", "string"}, {"enum", core::JsonArray{"disk", "share", "file"}}}},
                    {"name", string_member()},
                    {"problem", string_member()}}))}}),
         .answer_503 = "Not healthy: the problems are listed"});
    routes.push_back({.path = "/api/network",
                      .summary = "Get the network interfaces with their counters and rates",
                      .tag = "Network",
                      .name = "get_network",
                      .handler = at_once([sampling, route = std::make_shared<const kernel::NetworkRoute>(
                                                        sources.net_dev, sampling->interfaces)](const std::string&) {
                          // The sampler's readings are asked for by name, "network" here and
                          // "disks" for the array. Capturing `sampling` rather than the sampler
                          // alone keeps the timer running as long as this route lives.
                          return route->get_network(sampling->sampler->readings("network"));
                      }),
                      .answer_schema = network_schema()});
    routes.push_back({.path = "/api/array",
                      .summary = "Get the disks' sleep and activity",
                      .tag = "Disks",
                      .name = "get_array",
                      .handler = at_once([sampling, array = std::make_shared<const statefiles::ArrayRoute>(
                                                        state_files)](const std::string&) {
                          return array->get_array(sampling->sampler->readings("disks"));
                      }),
                      .may_be_not_found = true,
                      .answer_schema = array_schema()});
    routes.push_back({.path = "/api/sensors",
                      .summary = "Get the temperature sensors",
                      .tag = "System",
                      .name = "get_sensors",
                      .handler = at_once([route = std::make_shared<const kernel::SensorsRoute>(sensor_reader)](
                                             const std::string&) { return route->get_sensors(); }),
                      .answer_schema = array_of(object_schema({{"chip", string_member()},
                                                               {"sensor", string_member()},
                                                               {"celsius", number_member()},
                                                               {"max_celsius", nullable_number_member()},
                                                               {"critical_celsius", nullable_number_member()}}))});
    // `sampling` is captured but not used in the handler: it holds the timer and the feed that
    // fill the history for as long as this route lives. at_once does not fit here, since it passes
    // on only the path's parameter, and this answer depends on the query and on gzip.
    routes.push_back({.path = "/api/history",
                      .summary = "Get the figures kept for the last hour or day",
                      .tag = "History",
                      .name = "get_history",
                      .handler =
                          [answers = std::make_shared<HistoryAnswers>(sources.history), sampling](
                              const http::Request& request, http::Reply reply) {
                              // Copies of the handler share one HistoryAnswers, and so its mutex
                              // and its remembered answers.
                              reply(answers->get(request.query, request.accepts_gzip));
                              return http::Withdraw{};
                          },
                      .answer_schema = history_schema(),
                      .query_parameters = history_parameters(),
                      .compress = true});
    // Takes nothing from `sources` and captures nothing. The route names its own content type,
    // since the answer is a page and not JSON.
    routes.push_back({.path = "/",
                      .summary = "Get the status page, for a browser",
                      .tag = "Page",
                      .name = "get_status_page",
                      .handler = at_once([](const std::string&) { return status_page_answer(); }),
                      .answer_schema = string_member(),
                      .content_type = kStatusPageContentType,
                      .compress = true});
    return routes;
}

}  // namespace nimbrel::app
