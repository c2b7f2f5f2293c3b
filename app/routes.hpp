#pragma once

#include "app/json.hpp"
#include "containers/cache.hpp"
#include "containers/fetchers.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "kernel/uptime.hpp"
#include "statefiles/handlers.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A handler takes its path parameter (empty for routes without one) and
// returns the answer or throws HttpError.
using Handler = std::function<JsonValue(const std::string& param)>;

// For a route that may wait: its answer when it can be given at once (held in
// memory, so fit for an I/O thread), or null, and the handler is run instead.
using QuickHandler = std::function<std::shared_ptr<const JsonValue>(const std::string& param)>;

struct Route {
    std::string_view path;  // "{name}" marks a one-segment path parameter
    std::string_view summary;
    std::string_view tag;
    std::string_view name;  // the handler's name, the operation's id
    Handler handler;
    bool may_wait;           // may wait on a child process: never run on an I/O thread
    bool may_be_not_found;   // can answer 404
    JsonValue answer_schema; // OpenAPI schema of the 200 body
    QuickHandler answer_at_once = {};
};

// Where the handlers read from. The defaults are the machine's own files;
// tests point them at fixtures.
struct Sources {
    std::string state_dir = kStateFileDir;  // cpuload.ini, disks.ini, shares.ini
    std::string meminfo = kMeminfoPath;
    std::string loadavg = kLoadavgPath;
    std::string uptime = kUptimePath;
    DockerTool docker;           // the docker program and the limits on one run
    CacheClocks docker_clocks;   // the container cache's monotonic and wall clocks
};

// The routes in their registration order. Creates the container cache, shared
// by the three container routes, between the other routes and those.
std::vector<Route> make_routes(const Sources& sources);
