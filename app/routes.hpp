#pragma once

#include "containers/cache.hpp"
#include "containers/engine_client.hpp"
#include "containers/fetchers.hpp"
#include "http/route.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "kernel/uptime.hpp"
#include "statefiles/handlers.hpp"

#include <string>
#include <vector>

// Where the handlers read from. The defaults are the machine's own files;
// tests point them at fixtures.
struct Sources {
    std::string state_dir = kStateFileDir;  // cpuload.ini, disks.ini, shares.ini
    std::string meminfo = kMeminfoPath;
    std::string loadavg = kLoadavgPath;
    std::string uptime = kUptimePath;
    DockerTool docker;           // the docker program and the limits on one run
    CacheClocks docker_clocks;   // the container cache's monotonic and wall clocks
    DockerEndpoint docker_api;   // the Docker daemon's API socket, for the metrics
    EngineLimits docker_api_limits;
};

// The routes in their registration order. Creates the container cache, shared
// by the three container routes, between the other routes and those; then
// "/metrics", with its own source of container figures; then "/api/health"
// and the status page "/".
std::vector<Route> make_routes(const Sources& sources);
