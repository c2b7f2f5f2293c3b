#pragma once

#include "containers/cache.hpp"
#include "containers/engine_client.hpp"
#include "containers/event_watch.hpp"
#include "containers/figures_source.hpp"
#include "containers/fetchers.hpp"
#include "core/history.hpp"
#include "core/sampler.hpp"
#include "http/route.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "kernel/network.hpp"
#include "kernel/sensors.hpp"
#include "kernel/uptime.hpp"
#include "statefiles/handlers.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::app {

// Where the handlers read from. The defaults are the machine's own files;
// tests point them at fixtures.
struct Sources {
    std::string state_dir = statefiles::kStateFileDir;  // cpuload.ini, disks.ini, shares.ini
    std::string meminfo = kernel::kMeminfoPath;
    std::string loadavg = kernel::kLoadavgPath;
    std::string uptime = kernel::kUptimePath;
    std::string net_dev = kernel::kNetDevPath;      // the interfaces' counters
    std::string net_class = kernel::kNetClassDir;   // each interface's kind, state, speed and MTU
    // The sampler of the counters whose rates the network and array routes
    // give: how often it reads, on which clock.
    std::chrono::steady_clock::duration sample_interval = core::kSampleInterval;
    core::SamplerClock sample_clock = [] { return std::chrono::steady_clock::now(); };
    // The history the sampler feeds ("/api/history"), and the wall clock that times its readings.
    std::shared_ptr<core::History> history = std::make_shared<core::History>();
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
        return std::chrono::system_clock::now();
    };
    kernel::SensorDirs sensors;  // /sys/class/hwmon, /sys/class/thermal
    containers::DockerTool docker;          // the docker program and the limits on one run
    containers::CacheClocks docker_clocks;  // the container cache's monotonic and wall clocks
    containers::DockerEndpoint docker_api;  // the Docker daemon's API socket, for the metrics
    containers::EngineLimits docker_api_limits;
    containers::EventWatchLimits docker_events;  // the daemon's event stream, for the kept inspections
    // How the running containers' resource figures are read without the daemon's stats (none: with them).
    containers::KernelReader docker_kernel = containers::cgroup_reader();
    containers::ContainerFiguresSource::Clock docker_api_clock = [] { return std::chrono::steady_clock::now(); };
};

// The 503's detail, for a container request past kMaxWaitersPerRun on one run.
inline constexpr std::string_view kDockerBusyDetail =
    "Container figures are busy: too many requests are waiting for docker; try again shortly";

// The routes in their registration order. Creates the container cache, shared
// by the three container routes, between the other routes and those; then
// "/metrics", with its own source of container figures; then "/api/health",
// the network and array routes with the sampler they share (started here,
// stopped with the last of their handlers), "/api/sensors", "/api/history" (fed
// by that sampler, and by the scrape's container collections once a minute) and
// the status page "/".
std::vector<http::Route> make_routes(const Sources& sources);

}  // namespace nimbrel::app
