// Asking a stand-in for the Docker daemon's API over its unix socket: the
// figures of a good daemon, and a clear failure for each way a daemon can
// misbehave, within the time limit and with every connection closed.
#include "containers/engine_client.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/process_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// The client's connections are closed when the collection returns; the fake
// notices each close a moment later.
bool all_closed(const FakeEngine& engine) {
    // Waits at most 100 times 10 ms, about a second, and stops as soon as the count is zero. A
    // connection that is really left open therefore fails the check and does not hang the test.
    for (int i = 0; i < 100 && engine.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    return engine.open_connections() == 0;
}

}  // namespace

TEST(engine_client, collects_every_running_container_and_the_daemon) {
    FakeEngine engine;
    auto figures = collect_engine_figures({engine.socket_path(), {}});
    ASSERT_EQ(figures.containers.size(), 2u);
    const auto& web = figures.containers[0];
    EXPECT_EQ(web.name, "web");
    // The twelve-character short form that Docker's own tools print, while the stats request below
    // uses kWebId.
    EXPECT_EQ(web.id, "4f2a9c1e07b3");
    EXPECT_DOUBLE_EQ(web.cpu_seconds, 2.5);
    // Expected as a difference, 11534336 - 524288 = 11010048 bytes, so passing on the first number
    // unchanged would fail here.
    EXPECT_EQ(web.memory_usage_bytes, 11534336 - 524288);
    EXPECT_EQ(web.memory_limit_bytes, 2087354368);
    EXPECT_EQ(web.network_receive_bytes, 1200);
    EXPECT_EQ(web.block_write_bytes, 8192);
    EXPECT_EQ(figures.containers[1].name, "db");
    EXPECT_DOUBLE_EQ(figures.containers[1].cpu_seconds, 40);
    EXPECT_EQ(figures.daemon.running, 2);
    EXPECT_EQ(figures.daemon.storage_driver, "overlay2");
    EXPECT_EQ(engine.requests("/containers/json"), 1u);
    // stream=false asks for one answer and not an endless series, and one-shot=true spares the
    // daemon's wait for a second sample. The whole query is part of the match, so dropping either
    // option fails the test.
    EXPECT_EQ(engine.requests("/containers/" + std::string(FakeEngine::kWebId) + "/stats?stream=false&one-shot=true"),
              1u);
    EXPECT_EQ(engine.requests("/info"), 1u);
    EXPECT_TRUE(all_closed(engine));
}

TEST(engine_client, each_misbehaving_daemon_gives_a_clear_failure_and_leaves_nothing_open) {
    using Fault = FakeEngine::Fault;
    // Without the query, as the fault is matched on the start of the target. Only db's stats are
    // spoilt, which shows that one bad answer fails the whole collection although the list and web
    // are fine.
    const std::string stats = std::string("/containers/") + FakeEngine::kDbId + "/stats";
    // Between them the faults hit each kind of request: the list, the stats and /info. The flood's
    // limit of 16777216 bytes is 16 MiB.
    struct {
        Fault fault;
        std::string path;
        std::string message;
    } cases[] = {
        {Fault::hang, "/containers/json", "did not answer within 500 ms"},
        {Fault::hang, stats, "did not answer within 500 ms"},
        {Fault::hang, "/info", "did not answer within 500 ms"},
        {Fault::garbage, "/containers/json", "the Docker daemon's answer to GET /containers/json is not HTTP"},
        {Fault::server_error, stats,
         "the Docker daemon answered 500 to GET " + stats + "?stream=false&one-shot=true: something broke inside the daemon"},
        {Fault::cut_body, "/info",
         "the Docker daemon closed the connection before its answer to GET /info was complete"},
        {Fault::flood, "/containers/json",
         "the Docker daemon's answer to GET /containers/json is larger than 16777216 bytes"},
    };
    // Measured once around all seven cases, so a descriptor lost on any failure path shows at the
    // end.
    const std::size_t descriptors = settled_descriptor_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + ": " + c.message);
        FakeEngine engine(c.fault, c.path);
        const auto start = std::chrono::steady_clock::now();
        try {
            collect_engine_figures({engine.socket_path(), {}}, {.time_limit = 500ms});
            // Reached only when nothing was thrown. Another type than EngineError is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "no failure";
        } catch (const EngineError& e) {
            // A part of the message is enough here, as the hang cases give only its end.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Well above the 500 ms limit to leave room for a slow machine, yet low enough to catch a
        // collection that waits on a hung daemon without end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(all_closed(engine));
    }
    EXPECT_EQ(settled_descriptor_count(), descriptors);
}

TEST(engine_client, a_daemon_that_is_not_there_or_not_on_a_unix_socket_is_a_failure_that_says_so) {
    // docker_endpoint() does not throw for an address it cannot use: it keeps the reason in
    // `failure`, and the collection throws it. That is why the tcp case can be built outside the
    // try.
    struct {
        DockerEndpoint endpoint;
        const char* message;
    } cases[] = {
        {{"/nonexistent/docker.sock", {}},
         "the Docker daemon at /nonexistent/docker.sock could not be asked GET /containers/json: No such file or directory"},
        {docker_endpoint("tcp://10.0.0.5:2375"),
         "DOCKER_HOST is tcp://10.0.0.5:2375: the container metrics read the Docker daemon's API on a unix:// socket only"},
    };
    for (const auto& c : cases) {
        try {
            collect_engine_figures(c.endpoint);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const EngineError& e) {
            // Compared whole, unlike in the test above, so a change of wording has to be made here
            // too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(engine_client, finds_the_socket_as_the_docker_tool_does) {
    // A null pointer is what getenv() gives for an unset variable; unset and empty both mean the
    // default socket.
    EXPECT_EQ(docker_endpoint(nullptr).socket_path, "/var/run/docker.sock");
    EXPECT_EQ(docker_endpoint("").socket_path, "/var/run/docker.sock");
    EXPECT_EQ(docker_endpoint("unix:///run/user/1000/docker.sock").socket_path, "/run/user/1000/docker.sock");
    EXPECT_TRUE(docker_endpoint("unix:///run/docker.sock").failure.empty());
    EXPECT_FALSE(docker_endpoint("ssh://nas").failure.empty());
}
