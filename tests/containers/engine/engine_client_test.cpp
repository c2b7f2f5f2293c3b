// Asking a stand-in for the Docker daemon's API over its unix socket: the
// figures of a good daemon, and a clear failure for each way a daemon can
// misbehave, within the time limit and with every connection closed.
#include "containers/engine/engine_client.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/process_state.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// The client's connections are closed when the collection returns; the fake
// notices each close a moment later.
bool all_closed(const FakeEngine& engine) {
    // Waits at most 100 times 10 ms, about one second, and stops as soon as the count reaches
    // zero.
    for (int i = 0; i < 100 && engine.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    // Asks again after the loop, so running out of tries gives false.
    return engine.open_connections() == 0;
}

}  // namespace

// The fake without a fault knows three containers: two running, and "backup", which has exited.
// The test follows one collection from the list through inspections, stats and daemon info, then
// checks what was asked for.
TEST(engine_client, collects_every_container_the_running_ones_stats_and_the_daemon) {
    FakeEngine engine;
    auto figures = collect_engine_figures({engine.socket_path(), {}});
    // A status comes from an inspection, so the stopped container has one too; the stats checked
    // further down exist for two containers.
    ASSERT_EQ(figures.statuses.size(), 3u);
    EXPECT_EQ(figures.statuses[0].name, "web");
    EXPECT_EQ(figures.statuses[0].health, "healthy");
    EXPECT_EQ(figures.statuses[0].image, "nginx:1.25");
    EXPECT_EQ(figures.statuses[1].restart_count, 2);
    const auto& backup = figures.statuses[2];
    EXPECT_EQ(backup.name, "backup");
    EXPECT_EQ(backup.state, "exited");
    EXPECT_EQ(backup.exit_code, 3);
    EXPECT_TRUE(backup.oom_killed);
    // Empty means that nothing was cut off by the time limit.
    EXPECT_TRUE(figures.incomplete.empty());
    ASSERT_EQ(figures.containers.size(), 2u);
    const auto& web = figures.containers[0];
    EXPECT_EQ(web.name, "web");
    EXPECT_EQ(web.id, "4f2a9c1e07b3");
    EXPECT_DOUBLE_EQ(web.cpu_seconds, 2.5);
    // The usage with the inactive page cache taken off: 11534336 - 524288 = 11010048 bytes.
    EXPECT_EQ(web.memory_usage_bytes, 11534336 - 524288);
    EXPECT_EQ(web.memory_limit_bytes, 2087354368);
    EXPECT_EQ(web.network_receive_bytes, 1200);
    EXPECT_EQ(web.block_write_bytes, 8192);
    EXPECT_EQ(figures.containers[1].name, "db");
    EXPECT_DOUBLE_EQ(figures.containers[1].cpu_seconds, 40);
    EXPECT_EQ(figures.daemon->running, 2);
    EXPECT_EQ(figures.daemon->storage_driver, "overlay2");
    EXPECT_EQ(engine.requests("/containers/json?all=true"), 1u);
    // With stream=false and one-shot=true the daemon sends a single sample at once instead of
    // waiting to take a second one.
    EXPECT_EQ(engine.requests("/containers/" + std::string(FakeEngine::kWebId) + "/stats?stream=false&one-shot=true"),
              1u);
    // One inspection per container, stats only of the running ones.
    EXPECT_EQ(engine.requests("/containers/" + std::string(FakeEngine::kBackupId) + "/json"), 1u);
    EXPECT_EQ(engine.requests("/containers/" + std::string(FakeEngine::kBackupId) + "/stats"), 0u);
    EXPECT_EQ(engine.requests("/info"), 1u);
    EXPECT_TRUE(all_closed(engine));
}

// A fault that is an answer, such as a 500 for one container's inspection or stats, fails the
// whole collection. A hang does so here because it strikes the list, before there is anything to
// keep.
TEST(engine_client, each_misbehaving_daemon_gives_a_clear_failure_and_leaves_nothing_open) {
    using Fault = FakeEngine::Fault;
    // The fault is set by the path without its query, while the messages expected below quote the
    // request with it.
    const std::string stats = std::string("/containers/") + FakeEngine::kDbId + "/stats";
    struct {
        Fault fault;
        std::string path;
        std::string message;
    } cases[] = {
        {Fault::hang, "/containers/json", "did not answer within 500 ms"},
        {Fault::garbage, "/containers/json", "the Docker daemon's answer to GET /containers/json?all=true is not HTTP"},
        {Fault::server_error, std::string("/containers/") + FakeEngine::kBackupId + "/json",
         std::string("the Docker daemon answered 500 to GET /containers/") + FakeEngine::kBackupId +
             "/json: something broke inside the daemon"},
        {Fault::server_error, stats,
         "the Docker daemon answered 500 to GET " + stats + "?stream=false&one-shot=true: something broke inside the daemon"},
        {Fault::cut_body, "/info",
         "the Docker daemon closed the connection before its answer to GET /info was complete"},
        {Fault::flood, "/containers/json",
         "the Docker daemon's answer to GET /containers/json?all=true is larger than 16777216 bytes"},
    };
    // Taken before the first fake exists. Each fake ends with its round of the loop, so the count
    // after the loop must be the same again, or a descriptor was left open on some failure path.
    const std::size_t descriptors = settled_descriptor_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + ": " + c.message);
        FakeEngine engine(c.fault, c.path);
        const auto start = std::chrono::steady_clock::now();
        try {
            // Only the hanging daemon has to use up the 500 ms; the other faults can be noticed as
            // soon as the answer goes wrong.
            collect_engine_figures({engine.socket_path(), {}}, {.time_limit = 500ms});
            ADD_FAILURE() << "no failure";
        } catch (const EngineError& e) {
            // Looks for the words anywhere in the text, since the message may have more around
            // them, such as the socket's path, which belongs to this round's fake.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Well above the 500 ms limit, to allow for a slow machine, yet low enough to catch a
        // collection that ignores the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(all_closed(engine));
    }
    EXPECT_EQ(settled_descriptor_count(), descriptors);
}

// Once the list has arrived, running out of time is no exception: the collection returns what it
// has and describes the rest in `incomplete`. With db's stats hanging, web's are kept and 1 of 3
// containers is missing; with /info hanging, 0 of 3 are missing but the daemon's own figures are.
TEST(engine_client, the_time_limit_keeps_the_figures_that_arrived_and_says_what_is_missing) {
    using Fault = FakeEngine::Fault;
    const std::string db_stats = std::string("/containers/") + FakeEngine::kDbId + "/stats";
    struct {
        std::string hung;
        std::size_t stats;  // of the running containers that arrived
        bool daemon;
        std::string missing;
    } cases[] = {
        {db_stats, 1, true, "the figures of 1 of 3 containers are missing"},
        {"/info", 2, false, "the figures of 0 of 3 containers are missing, and the daemon's own"},
    };
    const std::size_t descriptors = settled_descriptor_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hung);
        FakeEngine engine(Fault::hang, c.hung);
        const auto figures = collect_engine_figures({engine.socket_path(), {}}, {.time_limit = 500ms});
        // The whole sentence is compared, with the socket's path and the limit in it.
        EXPECT_EQ(figures.incomplete,
                  "the Docker daemon at " + engine.socket_path() + " did not answer within 500 ms: " + c.missing);
        // Three in both cases: db's inspection arrived even where its stats did not, so a
        // container may have a status and no stats.
        EXPECT_EQ(figures.statuses.size(), 3u);
        EXPECT_EQ(figures.containers.size(), c.stats);
        EXPECT_EQ(figures.containers.at(0).name, "web");
        // The daemon's figures are optional, and callers must check for them before use, as they
        // are empty when /info timed out.
        EXPECT_EQ(figures.daemon.has_value(), c.daemon);
        EXPECT_TRUE(all_closed(engine));
    }
    EXPECT_EQ(settled_descriptor_count(), descriptors);
}

// Only a missing socket counts as absence. A DOCKER_HOST that cannot be used means Docker was
// asked for but cannot be reached, which is a plain EngineError.
TEST(engine_client, a_daemon_that_is_not_there_or_not_reachable_here_is_a_failure_that_says_so) {
    struct {
        DockerEndpoint endpoint;
        const char* message;
        bool absent;  // no socket there: no Docker on the machine
    } cases[] = {
        {{"/nonexistent/docker.sock", {}},
         "there is no Docker daemon's socket at /nonexistent/docker.sock",
         true},
        {docker_endpoint("ssh://nas"),
         "DOCKER_HOST is ssh://nas: the container metrics read the Docker daemon's API on a unix:// socket or at a "
         "tcp:// address (plain HTTP) only",
         false},
        {docker_endpoint("tcp://docker-proxy:2375"),
         "DOCKER_HOST is tcp://docker-proxy:2375: docker-proxy is not an IP address (host names are not looked up: "
         "give the address, such as 192.168.1.10 or [fd00::10])",
         false},
    };
    for (const auto& c : cases) {
        try {
            // docker_endpoint does not throw for an address it refuses; it stores the reason in
            // the endpoint, and it surfaces as an exception here.
            collect_engine_figures(c.endpoint);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const EngineError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // EngineAbsent derives from EngineError. Catching by reference keeps the real type, so
            // the cast can tell the two apart.
            EXPECT_EQ(dynamic_cast<const EngineAbsent*>(&e) != nullptr, c.absent) << c.message;
        }
    }
}

TEST(engine_client, a_socket_that_refuses_connections_is_a_failure_not_an_absence) {
    // What a daemon that has died leaves behind: the socket's file, and no one listening.
    const std::string path = "/tmp/engine-client-dead-" + std::to_string(::getpid()) + ".sock";
    // The process id in the path keeps test runs at the same time from meeting on one file.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the address was zeroed above, so the path
    // stays terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding creates the socket's file, and closing the descriptor does not remove it. As listen
    // is never called, a connection finds the file and is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    try {
        collect_engine_figures({path, {}});
        ADD_FAILURE() << "no failure";
    } catch (const EngineAbsent& e) {
        // This handler has to stand before the one for EngineError, the base class, which would
        // otherwise take an absence and hide the mistake.
        ADD_FAILURE() << "an absence: " << e.what();
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
    ::unlink(path.c_str());
}

// A proxy's port where nothing listens (the proxy has stopped) and one that
// takes the connection but never answers: a failure, never an absence, in time.
TEST(engine_client, a_tcp_address_that_refuses_or_never_answers_is_a_failure_within_the_time_limit) {
    // Counted before the test's own socket is opened; that socket is closed again before the last
    // count.
    const std::size_t descriptors = settled_descriptor_count();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left 0, so the system picks a free one, and getsockname then reads which.
    // Staying bound without listening keeps the port from others while connections to it are
    // refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order, so ntohs turns it round before it is printed.
    const std::string where = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const DockerEndpoint endpoint = docker_endpoint(where.c_str());
    ASSERT_EQ(endpoint.failure, "");
    // where() gives back the address as it was written, which the messages below rely on.
    EXPECT_EQ(endpoint.where(), where);
    try {
        collect_engine_figures(endpoint);
        ADD_FAILURE() << "no failure";
    } catch (const EngineAbsent& e) {
        ADD_FAILURE() << "an absence: " << e.what();
    } catch (const EngineError& e) {
        // Refused at the first request, the list, so the message names that request and the
        // system's reason.
        EXPECT_EQ(std::string(e.what()),
                  "the Docker daemon at " + where + " could not be asked GET /containers/json?all=true: Connection refused");
    }
    // Listening: the kernel completes the connection, and no one reads the request.
    ASSERT_EQ(::listen(fd, 4), 0);
    const auto start = std::chrono::steady_clock::now();
    try {
        // The limit must also cover waiting for an answer after the connection has succeeded. No
        // list ever comes, so this throws instead of returning partial figures.
        collect_engine_figures(endpoint, {.time_limit = 300ms});
        ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "the Docker daemon at " + where + " did not answer within 300 ms");
    }
    // The limit is 300 ms; the rest is room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::close(fd);
    EXPECT_EQ(settled_descriptor_count(), descriptors);
}

// An address needs a literal IP and a port other than 0. Brackets around an IPv6 address are taken
// off for tcp_address and put back by where(). A single slash at the end is accepted and dropped,
// but a path such as /v1.41 is refused.
TEST(engine_client, reads_a_tcp_docker_host_as_the_docker_tool_does_literal_addresses_only) {
    struct Case {
        const char* docker_host;
        const char* address;  // "" for a failure
        std::uint16_t port;
        const char* where;
    } cases[] = {
        {"tcp://127.0.0.1:2375", "127.0.0.1", 2375, "tcp://127.0.0.1:2375"},
        {"tcp://192.168.1.10:2375/", "192.168.1.10", 2375, "tcp://192.168.1.10:2375"},
        {"tcp://[::1]:2375", "::1", 2375, "tcp://[::1]:2375"},
        {"tcp://[fd00::2]:23750", "fd00::2", 23750, "tcp://[fd00::2]:23750"},
        {"tcp://proxy:2375", "", 0, ""},
        {"tcp://localhost:2375", "", 0, ""},
        {"tcp://10.0.0.5", "", 0, ""},
        {"tcp://:2375", "", 0, ""},
        {"tcp://10.0.0.5:0", "", 0, ""},
        {"tcp://10.0.0.5:2375/v1.41", "", 0, ""},
        {"tcp://", "", 0, ""},
    };
    for (const auto& c : cases) {
        const DockerEndpoint endpoint = docker_endpoint(c.docker_host);
        // True when the expected address is not empty, which marks the cases that must be
        // accepted.
        if (*c.address) {
            EXPECT_EQ(endpoint.failure, "") << c.docker_host;
            // An accepted tcp address leaves the socket path empty, so an endpoint names one way
            // to the daemon and not both.
            EXPECT_EQ(endpoint.socket_path, "") << c.docker_host;
            EXPECT_EQ(endpoint.tcp_address, c.address) << c.docker_host;
            EXPECT_EQ(endpoint.tcp_port, c.port) << c.docker_host;
            EXPECT_EQ(endpoint.where(), c.where);
        } else {
            // The reason must begin with the setting exactly as the user gave it; the words after
            // it differ by case and are not compared here.
            EXPECT_TRUE(std::string(endpoint.failure).starts_with("DOCKER_HOST is " + std::string(c.docker_host) + ": "))
                << c.docker_host << ": " << endpoint.failure;
        }
    }
}

TEST(engine_client, finds_the_socket_as_the_docker_tool_does) {
    EXPECT_EQ(docker_endpoint(nullptr).socket_path, "/var/run/docker.sock");
    // A variable that is set but empty counts as unset and gives the usual socket.
    EXPECT_EQ(docker_endpoint("").socket_path, "/var/run/docker.sock");
    EXPECT_EQ(docker_endpoint("unix:///run/user/1000/docker.sock").socket_path, "/run/user/1000/docker.sock");
    EXPECT_TRUE(docker_endpoint("unix:///run/docker.sock").failure.empty());
    // An unsupported scheme is reported through `failure`, so reading the setting does not throw.
    EXPECT_FALSE(docker_endpoint("ssh://nas").failure.empty());
}
