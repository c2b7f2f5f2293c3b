// The one-minute container cache over HTTP against the real server: that the
// routes share it and run docker once for a window's requests, for requests
// arriving together, and that waiting container requests leave the other
// routes free. (Its rules under moved clocks, fetch by fetch: single_flight_test.)
#include "tests/support/fake_docker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kStats = canned("stats_web.out");
const std::string kDaemon = canned("info_short.json");

constexpr auto kContainers = "/api/docker/containers";
constexpr auto kWeb = "/api/docker/container/web";
constexpr auto kInfo = "/api/docker/info";

// One request of a sequence: the clocks move first (both by `advance`, then the
// wall clock alone by `wall_shift`), the fake may be changed, then the request
// is made and the runs so far are counted.
struct Step {
    std::chrono::milliseconds advance;
    std::string target;
    int status;
    std::size_t stats_runs, info_runs;
    std::chrono::milliseconds wall_shift = 0ms;
    std::function<void(const FakeDocker&)> change = {};
};

void play(const std::vector<Step>& steps) {
    DockerServer s;
    s.docker.set("stats.out", kStats);
    s.docker.set("info.out", kDaemon);
    std::chrono::milliseconds elapsed{0};
    for (const auto& step : steps) {
        elapsed += step.advance;
        SCOPED_TRACE(std::to_string(elapsed.count()) + " ms: " + step.target);
        s.clocks.advance(step.advance);
        s.clocks.advance_wall(step.wall_shift);
        if (step.change) step.change(s.docker);
        EXPECT_EQ(http_get(s.port(), step.target).status, step.status);
        EXPECT_EQ(s.docker.run_count("stats"), step.stats_runs);
        EXPECT_EQ(s.docker.run_count("info"), step.info_runs);
    }
}

std::chrono::duration<double, std::milli> since(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
}

void wait_for_runs(const FakeDocker& docker, std::size_t count) {
    for (int i = 0; i < 1000 && docker.run_count() < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(docker.run_count(), count);
}

}  // namespace

TEST(docker_cache, repeated_requests_in_a_window_run_the_command_once) {
    play({
        {0ms, kContainers, 200, 1, 0},  // the first request after start-up runs it
        {10s, kContainers, 200, 1, 0},
        {10s, kWeb, 200, 1, 0},         // the by-name route shares the list
        {10s, "/api/docker/container/nope", 404, 1, 0},
        {10s, kContainers, 200, 1, 0},
    });
}

TEST(docker_cache, hundred_requests_at_a_miss_cost_one_run) {
    DockerServer s;
    s.docker.set("stats.out", kStats);
    s.docker.set("stats.sleep", "1");  // all of them arrive while the first one's run is going
    std::vector<std::string> targets;
    for (int i = 0; i < 100; ++i) targets.push_back(i % 2 ? kContainers : kWeb);
    auto answers = get_all_at_once(s.port(), targets);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(answers[i].body, i % 2 ? "[" + kWebRecord + "]" : kWebRecord);
    }
    std::cout << "docker runs for 100 concurrent requests at a miss: " << s.docker.run_count() << "\n";
    EXPECT_EQ(s.docker.run_count(), 1u);
}

TEST(docker_cache, requests_waiting_on_a_failing_run_share_its_failure) {
    DockerServer s;
    s.docker.set("info.sleep", "2");
    s.docker.set("info.err", "Cannot connect to the Docker daemon\n");
    LogCapture log;
    // Many more than the server's waiting threads: none of them holds one.
    auto answers = get_all_at_once(s.port(), std::vector<std::string>(40, kInfo));
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, R"({"detail":"Error retrieving Docker info"})");
    }
    EXPECT_EQ(s.docker.run_count(), 1u);
    EXPECT_EQ(error_messages(log).size(), 1u);  // logged once, by the one run
    s.docker.remove("info.sleep");
    s.docker.remove("info.err");
    s.docker.set("info.out", kDaemon);
    EXPECT_EQ(http_get(s.port(), kInfo).status, 200);  // the next request tries again
    EXPECT_EQ(s.docker.run_count(), 2u);
}

TEST(docker_cache, past_the_cap_requests_answer_503_and_clients_that_leave_are_dropped_from_the_wait_at_once) {
    DockerServer s;
    s.docker.set("stats.out", kStats);
    s.docker.set("stats.sleep", "8");  // every step below happens within this one run
    s.docker.set("stats.script", ": >\"$d/stats.done\"\n");
    for (int i = 0; i < 8; ++i) http_get(s.port(), "/api/ram");  // the I/O threads' own descriptors first
    const std::size_t baseline = settled_descriptor_count();
    LogCapture log;

    // More requests than may wait on one run: the ones past the cap are answered at once.
    const std::size_t asked = kMaxWaitersPerRun + 44;
    const std::string request = std::string("GET ") + kContainers + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> clients;
    for (std::size_t i = 0; i < asked; ++i) {
        int fd = connect_loopback(s.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
        if (i == 0) wait_for_runs(s.docker, 1);
    }
    // Those past the cap are answered at once; the others keep waiting.
    std::vector<int> waiting = clients;
    std::size_t busy = 0;
    const std::string busy_body = to_json_text(JsonObject{{"detail", kDockerBusyDetail}});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (int fd : waiting) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), busy < asked - kMaxWaitersPerRun ? 100 : 300) <= 0) {
            if (busy >= asked - kMaxWaitersPerRun) break;
            continue;
        }
        for (const auto& p : fds) {
            if (!p.revents) continue;
            char buf[4096];
            ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
            auto answer = parse_answer(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
            EXPECT_EQ(answer.status, 503);
            EXPECT_EQ(answer.body, busy_body);
            ++busy;
            ::close(p.fd);
            std::erase(waiting, p.fd);
        }
    }
    EXPECT_EQ(busy, asked - kMaxWaitersPerRun);
    ASSERT_EQ(waiting.size(), kMaxWaitersPerRun);
    const auto errors = error_messages(log);
    ASSERT_EQ(errors.size(), 1u);  // once for the run, not once for each refused request
    EXPECT_EQ(errors[0], "More than 256 requests are waiting for one run of docker (docker_stats); the others "
                         "are answered 503");

    // The waiting clients leave, half with a FIN and half with a reset: the
    // server lets go of each connection at once, before the run ends.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (i % 2) {
            linger abort{1, 0};
            ::setsockopt(waiting[i], SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(waiting[i]);
    }
    const std::size_t after_leaving = settled_descriptor_count();
    const bool run_still_going = !std::filesystem::exists(s.docker.path("stats.done"));
    EXPECT_TRUE(run_still_going);
    EXPECT_EQ(after_leaving, baseline + 2);  // the running docker's output and error pipes

    // They were dropped from the wait too: as many new requests as the cap join the run, and all get its value.
    auto answers = get_all_at_once(s.port(), std::vector<std::string>(kMaxWaitersPerRun, kContainers));
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "[" + kWebRecord + "]");
    }
    EXPECT_EQ(s.docker.run_count(), 1u);
    EXPECT_EQ(settled_descriptor_count(), baseline);
}

TEST(docker_cache, waiting_container_requests_leave_the_other_routes_free) {
    DockerServer s;
    s.docker.set("stats.out", kStats);
    s.docker.set("stats.sleep", "3");  // a slow daemon; the waiting pool has 4 threads
    s.docker.set("stats.script", ": >\"$d/stats.done\"\n");
    std::vector<HttpResult> waiting;
    auto start = std::chrono::steady_clock::now();
    std::thread clients([&] { waiting = get_all_at_once(s.port(), std::vector<std::string>(100, kContainers)); });
    wait_for_runs(s.docker, 1);

    // The memory route answers while all of them wait.
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        auto asked = std::chrono::steady_clock::now();
        auto r = http_get(s.port(), "/api/ram");
        latencies.push_back(since(asked).count());
        EXPECT_EQ(r.status, 200);
    }
    double while_waiting = since(start).count();
    const bool run_still_going = !std::filesystem::exists(s.docker.path("stats.done"));
    // A container request queued behind the hundred still completes.
    auto queued_at = std::chrono::steady_clock::now();
    HttpResult queued;
    std::thread late([&] { queued = get_all_at_once(s.port(), {kWeb}).at(0); });
    clients.join();
    late.join();

    std::sort(latencies.begin(), latencies.end());
    std::cout << "/api/ram while 100 container requests waited " << while_waiting << " ms into a 3 s run: median "
              << latencies[latencies.size() / 2] << " ms, max " << latencies.back() << " ms\n"
              << "the hundred answered after " << since(start).count() << " ms; the queued one took "
              << since(queued_at).count() << " ms\n";
    EXPECT_TRUE(run_still_going);  // every /api/ram answer came while docker was still running
    ASSERT_EQ(waiting.size(), 100u);
    for (const auto& a : waiting) EXPECT_EQ(a.status, 200);
    EXPECT_EQ(queued.status, 200);
    EXPECT_EQ(s.docker.run_count(), 1u);
}

TEST(docker_cache, answers_the_cache_holds_do_not_queue_behind_waiting_requests) {
    DockerServer s;
    s.docker.set("stats.out", kStats);
    s.docker.set("info.out", kDaemon);
    ASSERT_EQ(http_get(s.port(), kContainers).status, 200);  // the stats are cached now
    // Then info is asked for: it misses, the window's one entry is the stats'
    // until its fetch ends, and a slow docker keeps every waiting thread busy.
    s.docker.set("info.sleep", "3");
    s.docker.set("info.script", ": >\"$d/info.done\"\n");
    std::vector<HttpResult> waiting;
    std::thread clients([&] { waiting = get_all_at_once(s.port(), std::vector<std::string>(20, kInfo)); });
    wait_for_runs(s.docker, 2);

    const auto containers = http_get(s.port(), kContainers);
    const auto web = http_get(s.port(), kWeb);
    const auto missing = http_get(s.port(), "/api/docker/container/nope");
    const bool run_still_going = !std::filesystem::exists(s.docker.path("info.done"));
    clients.join();

    EXPECT_TRUE(run_still_going);  // all three answered while docker info was still running
    EXPECT_EQ(containers.status, 200);
    EXPECT_EQ(containers.body, "[" + kWebRecord + "]");
    EXPECT_EQ(web.status, 200);
    EXPECT_EQ(web.body, kWebRecord);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"Container nope not found"})");
    for (const auto& a : waiting) EXPECT_EQ(a.status, 200);
    EXPECT_EQ(s.docker.run_count("stats"), 1u);
    EXPECT_EQ(s.docker.run_count("info"), 1u);
}

TEST(docker_cache, container_request_in_progress_when_the_server_stops_gets_its_answer) {
    auto server = std::make_unique<DockerServer>();
    server->docker.set("stats.out", kStats);
    server->docker.set("stats.sleep", "1");
    HttpResult answer;
    std::thread client([&, port = server->port()] { answer = get_all_at_once(port, {kContainers}).at(0); });
    wait_for_runs(server->docker, 1);
    auto stopping = std::chrono::steady_clock::now();
    server.reset();
    auto stop_took = since(stopping).count();
    client.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(stop_took, 5000.0);  // the run's second, not the ten second grace
}

TEST(docker_cache, thousand_forced_runs_leave_no_descriptor_and_no_zombie) {
    DockerServer s;
    // Builtins only (starting a process is the slow part here). Every way a run
    // can end by itself, in turn for each command: good output, text on the error
    // stream, a failing status, killed by a signal, output closed early. (Runs
    // killed at the time limit leave nothing behind either: see the time-limit tests.)
    const std::string varied =
        "n=0; [ -f \"$d/$c.count\" ] && read -r n <\"$d/$c.count\"; n=$((n + 1)); echo $n >\"$d/$c.count\"\n"
        "case $((n % 5)) in 1) echo warning >&2;; 2) exit 3;; 3) kill -KILL $$;; 4) exec >&-;; esac\n";
    s.docker.set("stats.script", "printf '%s\\n' '\"4f2a,web,1%,1 / 2,3 / 4,5 / 6,7\"'\n" + varied);
    s.docker.set("info.script", "printf '%s' '{\"Containers\":1}'\n" + varied);
    // Each I/O thread of the server makes its polling descriptors on its first
    // connection: a few requests first, so that they are counted before.
    for (int i = 0; i < 8; ++i) http_get(s.port(), "/api/ram");
    const std::size_t before = settled_descriptor_count();

    // Two clients, one per key; the clocks move a minute on before every request,
    // so each one misses and runs docker.
    std::mutex mutex;
    std::map<int, int> statuses;
    auto client = [&](const char* target) {
        for (int i = 0; i < 500; ++i) {
            s.clocks.advance(61s);
            int status = http_get(s.port(), target).status;
            std::lock_guard lock(mutex);
            ++statuses[status];
        }
    };
    auto start = std::chrono::steady_clock::now();
    std::thread stats_client(client, kContainers), info_client(client, kInfo);
    stats_client.join();
    info_client.join();
    double took = since(start).count();
    ASSERT_EQ(s.docker.run_count(), 1000u);

    const std::size_t after = settled_descriptor_count();
    Children children = children_of_this_process();
    std::cout << "1000 runs in " << took << " ms; answers:";
    for (auto [status, count] : statuses) std::cout << " " << count << " x " << status;
    std::cout << "\nopen descriptors before " << before << ", after " << after << "; children left " << children.all
              << ", zombies " << children.zombies << "\n";
    EXPECT_EQ(after, before);
    EXPECT_EQ(children.all, 0u);
    EXPECT_EQ(children.zombies, 0u);
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[500], 0);
}
