#pragma once

#include "app/routes.hpp"
#include "http/dispatch.hpp"
#include "http/server.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/floors.hpp"

// The real server on 127.0.0.1 and a free port, in this process, serving the
// given routes; stopped when it goes out of scope.
class TestServer {
public:
    // `options` beside the address, port and threads, which are the test's own (TLS, access).
    explicit TestServer(std::vector<Route> routes, ServerOptions options = {});
    ~TestServer();
    std::uint16_t port() const { return port_; }

private:
    Router router_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// The routes reading /proc fixtures from tests/fixtures/proc/<name>/ (the
// interfaces' counters from its net/dev), the interfaces' sysfs entries from
// tests/fixtures/sys/class/net/, and the sensors of tests/fixtures/sys/cpu_package_and_cores/.
Sources proc_fixture(const std::string& name);
std::string fixture_path(const std::string& relative);
