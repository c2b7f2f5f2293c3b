// The Docker daemon reached through a read-only socket proxy on a loopback TCP
// port: Debian's haproxy, configured as such proxies are (GET and HEAD only, the
// paths the service asks for, everything else 403) by the README's haproxy.cfg, in front of a real daemon
// of the test's own. The metrics and the JSON container routes answer through
// it; the proxy refuses what would command the daemon; a proxy that stops is a
// source that is down, back at the next scrape once it starts again.
#include "containers/engine/engine_client.hpp"
#include "containers/engine/figures_source.hpp"
#include "tests/support/fake_docker.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_dockerd.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scrape.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "tests/support/floors.hpp"

namespace {

// A loopback port nothing listens on now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The README's haproxy.cfg (the rules of "Docker through a read-only socket
// proxy": GET and HEAD only, on the paths the service asks for), bound to the
// loopback port and in front of the test's daemon, logging each request.
std::string proxy_config(std::uint16_t port, const std::string& socket_path) {
    std::ifstream readme(std::string(TESTS_DIR) + "/../README.md");
    std::string line, config;
    bool in_block = false;
    while (std::getline(readme, line)) {
        if (!in_block && line != "    global") continue;
        if (in_block && !line.starts_with("    ")) break;
        in_block = true;
        config += line.substr(4) + "\n";
    }
    auto replace = [&config](const std::string& from, const std::string& to) {
        const auto at = config.find(from);
        if (at == std::string::npos) return false;
        config.replace(at, from.size(), to);
        return true;
    };
    if (!replace("  bind :2375\n", "  bind 127.0.0.1:" + std::to_string(port) + "\n") ||
        !replace("unix@/var/run/docker.sock", "unix@" + socket_path) ||
        !replace("global\n", "global\n  log stderr format raw local0\n") ||
        !replace("defaults\n", "defaults\n  log global\n  option httplog\n"))
        return "";
    return config;
}

// haproxy in the foreground, on `port`, until it goes out of scope.
class Proxy {
public:
    Proxy(const std::string& config_path, std::uint16_t port) : port_(port) {
        process_ = std::make_unique<ServiceProcess>("haproxy", std::vector<std::string>{"-db", "-f", config_path});
        // Up once it answers: a ping through it.
        for (int i = 0; i < 100; ++i) {
            if (http_get(port_, "/_ping").status == 200) return;
            ::usleep(50000);
        }
        failure_ = "haproxy did not answer on 127.0.0.1:" + std::to_string(port_) + " within 5 s: " + process_->err();
    }
    const std::string& failure() const { return failure_; }
    // Stops it; returns its log, a line per request.
    std::string stop() {
        process_->stop(SIGTERM);
        return process_->err();
    }

private:
    std::uint16_t port_;
    std::unique_ptr<ServiceProcess> process_;
    std::string failure_;
};

}  // namespace

TEST(socket_proxy, the_containers_through_a_read_only_proxy_and_a_proxy_that_goes_and_comes_back) {
    ASSERT_EQ(run_program("haproxy", {"-v"}).status, 0) << "haproxy is not installed (Debian package haproxy)";
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    for (const char* name : {"web", "db"})
        ASSERT_EQ(daemon.docker({"run", "-d", "--network", "none", "--name", name, PrivateDockerd::kImage, "sleep",
                                 "100000"})
                      .status,
                  0);
    ASSERT_EQ(daemon.docker({"create", "--network", "none", "--name", "idle", PrivateDockerd::kImage, "true"}).status, 0);

    const std::uint16_t port = free_port();
    const std::string config = std::filesystem::temp_directory_path() /
                               ("socket-proxy-" + std::to_string(::getpid()) + ".cfg");
    const std::string rules = proxy_config(port, daemon.socket_path());
    ASSERT_NE(rules, "") << "the README shows no haproxy.cfg with \"bind :2375\" and the daemon's socket";
    std::ofstream(config) << rules;
    auto proxy = std::make_unique<Proxy>(config, port);
    ASSERT_EQ(proxy->failure(), "");
    const std::string docker_host = "tcp://127.0.0.1:" + std::to_string(port);

    // The proxy holds: nothing but reading passes.
    EXPECT_EQ(http_get(port, "/v1.41/containers/web/stop", "POST").status, 403);
    EXPECT_EQ(http_get(port, "/containers/create", "POST").status, 403);
    EXPECT_EQ(http_get(port, "/containers/web", "DELETE").status, 403);
    EXPECT_EQ(http_get(port, "/images/json").status, 403);
    EXPECT_EQ(http_get(port, "/containers/web/archive?path=/").status, 403);
    auto refused = run_program("docker", {"--host", docker_host, "stop", "web"}, 30000);
    EXPECT_NE(refused.status, 0);
    std::cout << "docker stop web through the proxy: " << refused.err;
    EXPECT_EQ(daemon.docker({"inspect", "--format", "{{.State.Running}}", "web"}).out, "true\n");

    // The docker tool the JSON routes run inherits this; set before the server's threads start.
    ::setenv("DOCKER_HOST", docker_host.c_str(), 1);
    LogCapture log;
    FakeClocks clocks;
    Sources sources = proc_fixture("normal");
    sources.state_dir = fixture_path("arraymgr/realistic");
    sources.docker_api = docker_endpoint(docker_host.c_str());
    ASSERT_EQ(sources.docker_api.failure, "");
    sources.docker_api_clock = clocks.clocks().monotonic;
    TestServer server(make_routes(sources));
    auto scrape = [&] {
        clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
        return read_scrape(http_get(server.port(), "/metrics").body);
    };

    const Scrape through = scrape();
    EXPECT_EQ(through.at("nimbrel_source_up{source=\"docker\"}"), 1);
    for (const char* name : {"web", "db", "idle"}) {
        bool listed = false;
        for (const auto& [series, value] : through.series)
            listed |= series.starts_with("nimbrel_container_restarts_total{name=\"" + std::string(name) + "\"");
        EXPECT_TRUE(listed) << name << " is not in the scrape";
    }
    std::size_t pids = 0;
    for (const auto& [series, value] : through.series) pids += series.starts_with("nimbrel_container_pids{");
    EXPECT_EQ(pids, 2u);  // the running ones' stats
    EXPECT_EQ(through.at("nimbrel_docker_containers{state=\"running\"}"), 2);

    auto containers = http_get(server.port(), "/api/docker/containers");
    ASSERT_EQ(containers.status, 200) << containers.body;
    EXPECT_EQ(boost::json::parse(containers.body).as_array().size(), 2u) << containers.body;
    EXPECT_EQ(http_get(server.port(), "/api/docker/container/web").status, 200);
    auto info = http_get(server.port(), "/api/docker/info");
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(boost::json::parse(info.body),
              boost::json::parse(R"({"containers":{"total":3,"running":2,"paused":0,"stopped":1},"images":1,)"
                                 R"("storage_driver":"vfs"})"));
    std::cout << "through the proxy: /api/docker/info " << info.body << "\n";

    // Every request the service and its docker tool made, as the proxy logged it (ids as {id}):
    // each one a GET or a HEAD that it passed.
    const std::string proxy_log = proxy->stop();
    proxy.reset();
    std::set<std::string> asked;
    const std::regex request_line(R"re( (\d{3}) .*"([A-Z]+) ([^ ?"]*)[^ "]* HTTP/1\.1")re");
    const std::regex id(R"(/containers/[0-9a-f]{12,64}/)");
    for (std::sregex_iterator it(proxy_log.begin(), proxy_log.end(), request_line), end; it != end; ++it) {
        const std::string status = (*it)[1], method = (*it)[2];
        const std::string path = std::regex_replace(std::string((*it)[3]), id, "/containers/{id}/");
        if (status == "403") continue;  // the writes above, refused
        asked.insert(method + " " + path);
        EXPECT_TRUE(method == "GET" || method == "HEAD") << method << " " << path << " passed the proxy";
    }
    std::cout << "What passed the proxy:\n";
    for (const auto& request : asked) std::cout << "  " << request << "\n";
    // The figures come from the containers' cgroups (the test runs as root on the daemon's host), so the
    // service asks no stats; the event stream is still open when the proxy stops, which logs no line for it.
    for (const char* request : {"GET /containers/json", "GET /containers/{id}/json", "GET /info"})
        EXPECT_TRUE(asked.count(request)) << request << " did not pass the proxy";

    // The proxy stops: the source is down, as for a daemon that died; the rest of the scrape is there.
    const Scrape down = scrape();
    EXPECT_EQ(down.at("nimbrel_source_up{source=\"docker\"}"), 0);
    EXPECT_FALSE(down.has("nimbrel_docker_containers{state=\"running\"}"));
    EXPECT_EQ(down.at("nimbrel_source_up{source=\"disks\"}"), 1);

    // Started again: the next scrape has the containers.
    proxy = std::make_unique<Proxy>(config, port);
    ASSERT_EQ(proxy->failure(), "");
    const Scrape back = scrape();
    EXPECT_EQ(back.at("nimbrel_source_up{source=\"docker\"}"), 1);
    EXPECT_EQ(back.at("nimbrel_docker_containers{state=\"running\"}"), 2);

    const std::vector<std::string> expected = {
        "Metrics source docker is failing: the Docker daemon at " + docker_host +
            " could not be asked GET /containers/json?all=true: Connection refused",
        "Metrics source docker has recovered",
    };
    EXPECT_EQ(error_messages(log), expected);
    ::unsetenv("DOCKER_HOST");
    std::filesystem::remove(config);
}
