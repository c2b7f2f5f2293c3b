/*
 * Runs the HTTP server on a thread of the test process, from constructor to destructor, and builds
 * the paths of the fixture files that routes read in place of the machine's own.
 */
#include "tests/support/test_server.hpp"

#include "app/app_info.hpp"

#include "tests/support/floors.hpp"

TestServer::TestServer(std::vector<Route> routes, ServerOptions options)
    : router_(make_router(std::move(routes), kApiInfo)) {
    // Port 0 lets the system pick a free one; the real number is read back below, before the
    // thread starts.
    options.listen = {{"127.0.0.1", 0}};
    options.io_threads = 2;
    options.stop_on_signals = false;
    server_ = std::make_unique<HttpServer>(router_, std::move(options));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
}

// stop comes first so that run can return; the join then ends the thread's use of the members
// before they are destroyed.
TestServer::~TestServer() {
    server_->stop();
    thread_.join();
}

std::string fixture_path(const std::string& relative) {
    return std::string(FIXTURES_DIR) + "/" + relative;
}

Sources proc_fixture(const std::string& name) {
    Sources sources;
    std::string dir = fixture_path("proc/" + name + "/");
    sources.meminfo = dir + "meminfo";
    sources.loadavg = dir + "loadavg";
    sources.uptime = dir + "uptime";
    sources.net_dev = dir + "net/dev";
    sources.net_class = fixture_path("sys/class/net");
    // Never the machine's own sensors: a desktop CPU's chips.
    const std::string sys = fixture_path("sys/cpu_package_and_cores/");
    sources.sensors = {.hwmon = sys + "hwmon", .thermal = sys + "thermal"};
    return sources;
}
