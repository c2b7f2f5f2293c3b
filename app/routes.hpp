#pragma once

#include "app/json.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "kernel/uptime.hpp"
#include "statefiles/handlers.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A handler takes its path parameter (empty for routes without one) and
// returns the answer or throws HttpError.
using Handler = std::function<JsonValue(const std::string& param)>;

struct Route {
    std::string_view path;  // "{name}" marks a one-segment path parameter
    std::string_view summary;
    std::string_view tag;
    std::string_view name;  // the handler's name, the operation's id
    Handler handler;
    bool may_wait;           // may wait on a child process: never run on an I/O thread
    bool may_be_not_found;   // can answer 404
    JsonValue answer_schema; // OpenAPI schema of the 200 body
};

// Where the handlers read from. The defaults are the machine's own files;
// tests point them at fixtures.
struct Sources {
    std::string state_dir = kStateFileDir;  // cpuload.ini, disks.ini, shares.ini
    std::string meminfo = kMeminfoPath;
    std::string loadavg = kLoadavgPath;
    std::string uptime = kUptimePath;
};

// The routes in their registration order.
std::vector<Route> make_routes(const Sources& sources);
