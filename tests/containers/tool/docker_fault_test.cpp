// A docker that misbehaves (floods its output, hangs, dies from a signal) and
// a long run of forced docker runs, against the real server with the fake tool:
// each request gets a clear answer, and the server goes on with nothing left behind.
#include "tests/support/fake_docker.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto kContainers = "/api/docker/containers";
constexpr auto kInfo = "/api/docker/info";

const std::string kStats = canned("stats_web.out");
const std::string kStatsBody = "[" + kWebRecord + "]";
const std::string kDaemon = canned("info_short.json");
const std::string kInfoBody =
    R"({"containers":{"total":1,"running":1,"paused":0,"stopped":0},"images":2,"storage_driver":"overlay2"})";

std::string detail(std::string_view text) {
    return to_json_text(JsonObject{{"detail", text}});
}

// Shell lines for the fake's CMD.script: `bytes` bytes of "x" on standard output.
std::string flood(std::size_t bytes) {
    return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x\n";
}

}  // namespace

// (A docker past its time limit, and docker info past its output limit: docker_routes_test.)
TEST(docker_faults, a_misbehaving_docker_gets_a_clear_answer_and_the_server_goes_on) {
    struct Case {
        std::string name;
        std::string target;
        DockerTool tool;
        std::map<std::string, std::string> files;  // what the fake is told to do
        std::string detail;                          // the answer's detail
        std::string logged_prefix;                   // the start of the one ERROR line
    };
    const std::string stats_500 = "Error retrieving Docker container information";
    const std::string server_report = "Exception in get_docker_containers for GET /api/docker/containers: ";
    const Case cases[] = {
        {"50 MB of junk from stats", kContainers, {}, {{"stats.script", flood(50'000'000)}},
         "Internal Server Error", server_report},
        {"50 MB of junk from info", kInfo, {}, {{"info.script", flood(50'000'000)}},
         "Error retrieving Docker info: JSON decoding error", "Error decoding JSON response from docker info"},
        {"stats output past the cap", kContainers, {.output_limit = 1'000'000}, {{"stats.script", flood(5'000'000)}},
         stats_500, "Error executing docker stats: 'docker stats' wrote more than 1000000 bytes to its standard output"},
        {"info dying from a signal before it wrote", kInfo, {}, {{"info.signal", "SEGV"}},
         "Error retrieving Docker info: JSON decoding error", "Error decoding JSON response from docker info"},
        {"info dying from a signal half way", kInfo, {}, {{"info.out", "{\"Containers\":"}, {"info.signal", "KILL"}},
         "Error retrieving Docker info: JSON decoding error", "Error decoding JSON response from docker info"},
        {"stats dying from a signal half way", kContainers, {},
         {{"stats.out", "\"4f2a9c1e07b3,web,0.15%"}, {"stats.signal", "SEGV"}}, "Internal Server Error", server_report},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DockerServer s(c.tool);
        for (const auto& [file, content] : c.files) s.docker.set(file, content);
        LogCapture log;
        auto r = http_get(s.port(), c.target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, detail(c.detail));
        auto errors = error_messages(log);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with(c.logged_prefix)) << errors[0].substr(0, 300);
        EXPECT_EQ(children_of_this_process().all, 0u);

        // The server goes on: other routes meanwhile, and the same route once docker behaves.
        EXPECT_EQ(http_get(s.port(), "/api/uptime").status, 200);
        for (const auto& [file, content] : c.files) s.docker.remove(file);
        s.docker.set("stats.out", kStats);
        s.docker.set("info.out", kDaemon);
        auto again = http_get(s.port(), c.target);
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, c.target == std::string(kInfo) ? kInfoBody : kStatsBody);
    }
}

TEST(docker_faults, twenty_thousand_forced_runs_leave_descriptors_threads_and_memory_at_their_baseline) {
    DockerServer s;
    // Builtins only, as starting a process is the slow part. Runs end in turn with
    // good output, text on the error stream, a failing status, death by a signal.
    const std::string varied =
        "n=0; [ -f \"$d/$c.count\" ] && read -r n <\"$d/$c.count\"; n=$((n + 1)); echo $n >\"$d/$c.count\"\n"
        "case $((n % 4)) in 1) echo warning >&2;; 2) exit 3;; 3) kill -KILL $$;; esac\n";
    s.docker.set("stats.script", "printf '%s\\n' '" + kStats.substr(0, kStats.size() - 1) + "'\n" + varied);
    s.docker.set("info.script", "printf '%s' '" + kDaemon + "'\n" + varied);

    // Two clients, one per route, each request a minute after the last: every
    // one misses the cache and runs docker, stats and info runs interleaved.
    std::mutex mutex;
    std::map<int, int> statuses;
    auto forced_runs = [&](int per_route) {
        auto client = [&](const char* target) {
            for (int i = 0; i < per_route; ++i) {
                s.clocks.advance(61s);
                int status = http_get(s.port(), target).status;
                std::lock_guard lock(mutex);
                ++statuses[status];
            }
        };
        std::thread stats_client(client, kContainers), info_client(client, kInfo);
        stats_client.join();
        info_client.join();
    };
    // A first batch settles the I/O threads' descriptors and the allocator's pools.
    // The memory is measured before this process reads the fake's long record
    // of runs, and with the captured log lines dropped: it is the server's.
    forced_runs(200);
    std::optional<LogCapture> log;
    log.emplace();
    const std::size_t descriptors = settled_descriptor_count();
    const long threads = status_field("Threads");
    const long rss = status_field("VmRSS");
    const std::size_t runs_before = s.docker.run_count();

    auto start = std::chrono::steady_clock::now();
    forced_runs(10'000);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log.emplace();
    const std::size_t descriptors_after = settled_descriptor_count();
    const long threads_after = status_field("Threads");
    const long rss_after = status_field("VmRSS");
    const Children children = children_of_this_process();

    ASSERT_EQ(s.docker.run_count() - runs_before, 20'000u);
    std::cout << "20000 runs in " << took << " s; answers:";
    for (auto [status, count] : statuses) std::cout << " " << count << " x " << status;
    std::cout << "\ndescriptors " << descriptors << " -> " << descriptors_after << ", threads " << threads << " -> "
              << threads_after << ", VmRSS " << rss << " -> " << rss_after << " kB\n";
    EXPECT_EQ(descriptors_after, descriptors);
    EXPECT_EQ(threads_after, threads);
    EXPECT_EQ(children.all, 0u);
    EXPECT_EQ(children.zombies, 0u);
    // Only the runs with text on the error stream fail; the exit status is not looked at.
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[500], 0);
    EXPECT_EQ(statuses.size(), 2u);
    if (!kSanitizer) {
        EXPECT_LT(rss_after, rss + 2048) << "kB before: " << rss;
    }
}

TEST(docker_faults, a_client_that_leaves_while_its_container_request_waits_does_not_stop_the_fetch) {
    DockerServer s;
    s.docker.set("stats.out", kStats);
    s.docker.set("stats.sleep", "1");
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "RST" : "FIN");
        s.clocks.advance(61s);
        const std::size_t runs = s.docker.run_count();
        int fd = connect_loopback(s.port());
        ASSERT_GE(fd, 0);
        const std::string request = "GET /api/docker/containers HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        for (int i = 0; i < 400 && s.docker.run_count() == runs; ++i) std::this_thread::sleep_for(5ms);
        if (reset) {
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fd);
        EXPECT_EQ(http_get(s.port(), "/api/uptime").status, 200);  // while docker still runs
        // The next request is served from what the abandoned one fetched.
        auto r = http_get(s.port(), kContainers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kStatsBody);
        EXPECT_EQ(s.docker.run_count(), runs + 1);
    }
    EXPECT_EQ(children_of_this_process().all, 0u);
}

namespace {

// A dashboard that asks every `interval` without waiting for the answers: each
// request has a connection of its own, read as its answer comes.
class Poller {
public:
    Poller(std::uint16_t port, std::string target) : port_(port), target_(std::move(target)) {}
    ~Poller() {
        for (auto& open : open_) ::close(open.fd);
    }

    // Sends a request every `interval` for `duration`, then waits up to
    // `drain` for the answers still outstanding.
    void run(std::chrono::milliseconds interval, std::chrono::seconds duration, std::chrono::seconds drain) {
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (std::chrono::steady_clock::now() < start + duration) {
            if (std::chrono::steady_clock::now() >= next) {
                send_one();
                next += interval;
            }
            read_for(std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()));
        }
        const auto end = std::chrono::steady_clock::now() + drain;
        while (!open_.empty() && std::chrono::steady_clock::now() < end) read_for(100ms);
    }

    std::size_t sent() const { return sent_; }
    std::size_t unanswered() const { return open_.size(); }
    std::size_t most_open() const { return most_open_; }
    const std::map<int, int>& statuses() const { return statuses_; }

private:
    struct Open {
        int fd;
        std::string received;
    };

    void send_one() {
        int fd = connect_loopback(port_);
        ++sent_;
        if (fd < 0) {
            ++statuses_[-1];
            return;
        }
        const std::string request = "GET " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        open_.push_back({fd, {}});
        most_open_ = std::max(most_open_, open_.size());
    }

    void read_for(std::chrono::milliseconds wait) {
        std::vector<pollfd> fds;
        for (const auto& open : open_) fds.push_back({open.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) <= 0) return;
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (!fds[i].revents) continue;
            char buf[4096];
            ssize_t n = ::recv(open_[i].fd, buf, sizeof buf, 0);
            if (n > 0) {
                open_[i].received.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            ++statuses_[parse_answer(open_[i].received).status];  // closed by the server after its answer
            ::close(open_[i].fd);
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    std::uint16_t port_;
    std::string target_;
    std::vector<Open> open_;
    std::size_t sent_ = 0, most_open_ = 0;
    std::map<int, int> statuses_;
};

}  // namespace

TEST(docker_faults, a_hung_docker_costs_one_run_per_time_limit_however_many_requests_wait) {
    DockerServer s;  // the service's own time limit
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(DockerTool{}.time_limit);
    s.docker.set("stats.sleep", "100000");  // a wedged daemon
    s.docker.set("info.out", kDaemon);
    const std::string failure = detail("Error retrieving Docker container information");

    // Forty at once: all of them join the one run and get its failure when it is killed.
    auto start = std::chrono::steady_clock::now();
    std::vector<HttpResult> answers;
    std::thread clients([&] {
        answers = get_all_at_once(s.port(), std::vector<std::string>(40, kContainers),
                                  static_cast<int>((limit + 30s) / 1ms));
    });
    for (int i = 0; i < 1000 && s.docker.run_count("stats") == 0; ++i) std::this_thread::sleep_for(5ms);
    // Meanwhile no waiting thread is held by them: docker info runs and answers.
    const auto info = http_get(s.port(), kInfo);
    const double info_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    clients.join();
    const double answered_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "40 requests on a hung docker: answered after " << answered_after << " s by "
              << s.docker.run_count("stats") << " run(s); /api/docker/info answered after " << info_after << " s\n";
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, kInfoBody);
    EXPECT_LT(info_after, 10.0);
    ASSERT_EQ(answers.size(), 40u);
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, failure);
    }
    EXPECT_EQ(s.docker.run_count("stats"), 1u);
    EXPECT_LT(answered_after, std::chrono::duration<double>(limit + 10s).count());

    // A dashboard asking every 200 ms for two minutes: every request joins the
    // run going when it comes, so the runs are one per time limit, and what the
    // service holds comes back to where it was.
    const std::size_t descriptors = settled_descriptor_count();
    const long threads = status_field("Threads");
    const long rss = status_field("VmRSS");
    const std::size_t runs_before = s.docker.run_count("stats");
    Poller dashboard(s.port(), kContainers);
    const auto poll_for = 120s;
    dashboard.run(200ms, poll_for, limit + 15s);
    const std::size_t runs = s.docker.run_count("stats") - runs_before;
    const std::size_t descriptors_after = settled_descriptor_count();
    const long threads_after = status_field("Threads");
    const long rss_after = status_field("VmRSS");
    std::cout << dashboard.sent() << " requests over " << poll_for.count() << " s cost " << runs
              << " runs; at most " << dashboard.most_open() << " waited at once; answers:";
    for (auto [status, count] : dashboard.statuses()) std::cout << " " << count << " x " << status;
    std::cout << "\ndescriptors " << descriptors << " -> " << descriptors_after << ", threads " << threads << " -> "
              << threads_after << ", VmRSS " << rss << " -> " << rss_after << " kB\n";
    EXPECT_EQ(dashboard.unanswered(), 0u);
    EXPECT_EQ(dashboard.statuses().size(), 1u);
    EXPECT_EQ(dashboard.statuses().count(500), 1u);
    EXPECT_LE(runs, static_cast<std::size_t>(poll_for / limit) + 1);
    EXPECT_EQ(descriptors_after, descriptors);
    EXPECT_EQ(threads_after, threads);
    EXPECT_EQ(children_of_this_process().all, 0u);
    if (!kSanitizer) {
        EXPECT_LT(rss_after, rss + 2048) << "kB before: " << rss;
    }
}
