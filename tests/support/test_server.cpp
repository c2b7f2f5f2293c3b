#include "tests/support/test_server.hpp"

#include "app/app_info.hpp"

#include "tests/support/floors.hpp"

TestServer::TestServer(std::vector<Route> routes) : router_(make_router(std::move(routes), kApiInfo)) {
    server_ = std::make_unique<HttpServer>(
        router_, ServerOptions{.address = "127.0.0.1", .port = 0, .io_threads = 2, .stop_on_signals = false});
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
}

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
    return sources;
}
