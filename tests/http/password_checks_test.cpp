// The lane of the password checks: identical checks made once, a bound per
// client address with 429 past it, wrong pairs remembered briefly, the log of
// failures a few lines a minute; and a flood of wrong passwords from one
// loopback address while another address logs in and reads the containers.
#include "http/failed_logins.hpp"
#include "http/password_checks.hpp"
#include "tests/support/fake_docker.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "tests/support/credentials.hpp"
#include "tests/support/floors.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string request(const std::string& target, const std::string& user_password, bool close = false) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64(user_password) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// A connection to 127.0.0.1:port from the loopback address `from` (127.0.0.2 and the like).
int connect_from(const char* from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` and reads one whole answer (Content-Length); status 0 on failure.
HttpResult exchange_one(int fd, const std::string& bytes, int timeout_ms = 10000) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {};
    std::string data;
    char buf[4096];
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        data.append(buf, static_cast<std::size_t>(n));
        auto answer = parse_answer(data);
        if (answer.status != 0 && answer.headers.contains("content-length") &&
            answer.body.size() == std::stoul(answer.headers["content-length"]))
            return answer;
    }
    return {};
}

// One request over a new connection from `from`, and the seconds it took.
std::pair<HttpResult, double> timed_get(const char* from, std::uint16_t port, const std::string& target,
                                        const std::string& user_password) {
    const auto start = Clock::now();
    const int fd = connect_from(from, port);
    if (fd < 0) return {{}, 0};
    auto answer = exchange_one(fd, request(target, user_password, true));
    ::close(fd);
    return {answer, std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

TEST(password_checks, identical_checks_are_made_once_and_each_address_has_a_bound) {
    auto auth = std::make_shared<BasicAuth>(std::vector<std::pair<std::string, std::string>>{
        {"alice", bcrypt("secret", 8)}});
    PasswordChecks checks(1);
    std::atomic<int> right{0}, wrong{0};
    auto done = [&](bool ok) { ++(ok ? right : wrong); };
    // Ten requests with one wrong pair, as a dashboard polling ten routes: one check, all answered.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(checks.submit(auth, "10.0.0.7", {"alice", "wrong"}, done)) << i;
    // Distinct pairs from one address: its bound (the joined pair is one of them), then refusals.
    int taken = 0;
    for (int i = 0; i < 10; ++i) taken += checks.submit(auth, "10.0.0.7", {"alice", "guess" + std::to_string(i)}, done);
    EXPECT_EQ(taken, static_cast<int>(PasswordChecks::kWaitingPerAddress) - 1);
    // Another address is not refused for the first one's flood.
    EXPECT_TRUE(checks.submit(auth, "10.0.0.8", {"alice", "secret"}, done));
    const auto deadline = Clock::now() + 10s;
    while (right + wrong < 10 + taken + 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(right, 1);
    EXPECT_EQ(wrong, 10 + taken);
    // Done: the address may ask again.
    EXPECT_TRUE(checks.submit(auth, "10.0.0.7", {"alice", "again"}, done));
}

TEST(password_checks, the_next_address_in_turn_waits_for_one_check_not_for_the_flood) {
    auto auth = std::make_shared<BasicAuth>(std::vector<std::pair<std::string, std::string>>{
        {"alice", bcrypt("secret", 9)}});
    PasswordChecks checks(1);
    std::vector<std::string> order;
    std::mutex mutex;
    auto note = [&](std::string who) {
        return [&, who](bool) {
            std::lock_guard lock(mutex);
            order.push_back(who);
        };
    };
    for (int i = 0; i < 4; ++i) checks.submit(auth, "flood", {"alice", "w" + std::to_string(i)}, note("flood"));
    checks.submit(auth, "other", {"alice", "secret"}, note("other"));
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        std::lock_guard lock(mutex);
        if (order.size() == 5) break;
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 5u);
    // The first flood check may have begun, and the flood's turn may come once
    // more before the newcomer's; then the other address, not after the whole flood.
    const auto at = std::find(order.begin(), order.end(), "other") - order.begin();
    EXPECT_LE(at, 2) << "the other address came after " << at << " flood checks";
}

TEST(password_checks, a_wrong_pair_is_remembered_briefly_and_a_right_one_until_pushed_out) {
    BasicAuth auth({{"alice", bcrypt("secret", 4)}}, 300ms);
    EXPECT_EQ(auth.recall({"alice", "wrong"}), std::nullopt);
    EXPECT_FALSE(auth.verify({"alice", "wrong"}));
    EXPECT_EQ(auth.recall({"alice", "wrong"}), false);
    EXPECT_FALSE(auth.verify({"mallory", "x"}));
    EXPECT_EQ(auth.recall({"mallory", "x"}), false);  // an unknown user costs no new bcrypt either
    EXPECT_EQ(auth.recall({"alice", "wrong2"}), std::nullopt);
    EXPECT_TRUE(auth.verify({"alice", "secret"}));
    EXPECT_EQ(auth.recall({"alice", "secret"}), true);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(auth.recall({"alice", "wrong"}), std::nullopt);
    EXPECT_EQ(auth.recall({"alice", "secret"}), true);
}

TEST(password_checks, the_failure_log_says_each_user_once_then_counts_a_minute_at_a_time) {
    LogCapture log;
    FailedLogins failures;
    const auto t0 = FailedLogins::Clock::now();
    failures.failed("10.0.0.7", "alice", t0);
    for (int i = 0; i < 311; ++i) failures.failed("10.0.0.7", "alice", t0 + std::chrono::milliseconds(i));
    failures.refused("10.0.0.7", t0 + 1s);
    failures.failed("10.0.0.7", "bob\x1b[31m", t0 + 2s);
    failures.failed("10.0.0.9", "alice", t0 + 2s);
    failures.flush_due(t0 + 30s);  // not a minute yet
    EXPECT_EQ(log.lines().size(), 3u);
    failures.flush_due(t0 + 61s);
    failures.flush_due(t0 + 62s);  // nothing new
    failures.failed("10.0.0.7", "alice", t0 + 70s);
    failures.flush_due(t0 + 100s);  // the new count's minute is not over
    const std::vector<std::string> expected = {
        "Basic authentication failed for user \"alice\" from 10.0.0.7",
        "Basic authentication failed for user \"bob?[31m\" from 10.0.0.7",
        "Basic authentication failed for user \"alice\" from 10.0.0.9",
        "312 more failed logins from 10.0.0.7 in the last minute",
    };
    std::vector<std::string> messages;
    for (const auto& line : log.lines()) messages.push_back(line.substr(line.find(" - ERROR - ") + 11));
    EXPECT_EQ(messages, expected);
    // Quiet for ten minutes: forgotten, the next failure is told again as it comes.
    failures.flush_due(t0 + 131s);
    failures.flush_due(t0 + 131s + FailedLogins::kForgetAfter);
    failures.failed("10.0.0.7", "alice", t0 + 132s + FailedLogins::kForgetAfter);
    const auto after = log.lines();
    ASSERT_GE(after.size(), 2u);
    EXPECT_NE(after[after.size() - 2].find("1 more failed logins from 10.0.0.7"), std::string::npos);
    EXPECT_NE(after.back().find("Basic authentication failed for user \"alice\" from 10.0.0.7"), std::string::npos);
}

TEST(password_checks, the_server_answers_429_with_retry_after_past_an_addresss_bound) {
    AccessSettings access;
    access.users = {{"alice", bcrypt("secret", 12)}};  // slow enough to keep checks waiting
    TestServer server(make_routes(proc_fixture("normal")), {.access = access});
    std::vector<std::future<HttpResult>> answers;
    for (int i = 0; i < 12; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return timed_get("127.0.0.2", server.port(), "/api/ram", "alice:guess" + std::to_string(i)).first;
        }));
    int refused = 0, unauthorized = 0;
    for (auto& f : answers) {
        auto answer = f.get();
        if (answer.status == 429) {
            ++refused;
            EXPECT_EQ(answer.headers["retry-after"], "1");
            EXPECT_EQ(answer.body,
                      R"({"detail":"Too many password checks waiting from this address; try again shortly"})");
        } else {
            EXPECT_EQ(answer.status, 401);
            ++unauthorized;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_LE(unauthorized, 12 - refused);
    // A remembered wrong pair is answered without a check.
    const auto [again, seconds] = timed_get("127.0.0.2", server.port(), "/api/ram", "alice:guess0");
    EXPECT_TRUE(again.status == 401 || again.status == 429) << again.status;
}

// 200 keep-alive connections from 127.0.0.2 send wrong passwords, each its
// own, for 3 s (bench/ has the 500 for 15 s); meanwhile 127.0.0.3 logs in
// with a right pair the service has not seen, and reads the containers cold.
TEST(password_checks, a_flood_of_wrong_passwords_from_one_address_delays_no_other) {
    FakeDocker docker;
    docker.set("stats.out", canned("stats_web.out"));
    docker.set("stats.sleep", "0.2");
    Sources sources = proc_fixture("normal");
    sources.docker = docker.tool();
    AccessSettings access;
    access.users = {{"alice", bcrypt("secret", 10)}, {"bob", bcrypt("letmein", 10)}};
    TestServer server(make_routes(sources), {.access = access});
    LogCapture log;
    // Settles the first connections' memory before the baseline.
    EXPECT_EQ(timed_get("127.0.0.3", server.port(), "/api/ram", "bob:letmein").first.status, 200);
    const long rss_before = status_field("VmRSS");

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, refused{0}, unauthorized{0};
    std::vector<std::thread> flood;
    constexpr int kThreads = 20, kConnectionsPerThread = 10;
    for (int t = 0; t < kThreads; ++t)
        flood.emplace_back([&, t] {
            std::vector<int> fds;
            for (int c = 0; c < kConnectionsPerThread; ++c) fds.push_back(connect_from("127.0.0.2", server.port()));
            for (long n = 0; !stop; ++n)
                for (int& fd : fds) {
                    if (fd < 0) fd = connect_from("127.0.0.2", server.port());
                    if (fd < 0) continue;
                    auto answer = exchange_one(fd, request("/api/ram", "alice:w" + std::to_string(t) + "." +
                                                                       std::to_string(n) + "." + std::to_string(fd)));
                    ++sent;
                    if (answer.status == 429) ++refused;
                    else if (answer.status == 401) ++unauthorized;
                    if (answer.status == 0 || answer.headers["connection"] == "close") {
                        ::close(fd);
                        fd = -1;
                    }
                }
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        });
    std::this_thread::sleep_for(1s);  // the flood in full
    const auto [login, login_seconds] = timed_get("127.0.0.3", server.port(), "/api/ram", "alice:secret");
    const auto [remembered, remembered_seconds] = timed_get("127.0.0.3", server.port(), "/api/ram", "alice:secret");
    const auto [cold, cold_seconds] = timed_get("127.0.0.3", server.port(), "/api/docker/containers", "alice:secret");
    std::this_thread::sleep_for(2s);
    const long rss_during = status_field("VmRSS");
    stop = true;
    for (auto& t : flood) t.join();

    std::cout << "flood of " << sent << " requests (" << refused << " refused 429, " << unauthorized
              << " answered 401); from another address: a new right login " << login_seconds * 1000
              << " ms, remembered " << remembered_seconds * 1000 << " ms, cold /api/docker/containers "
              << cold_seconds * 1000 << " ms (docker takes 200 ms); RSS +" << rss_during - rss_before << " kB; "
              << log.lines().size() << " log lines\n";
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(remembered.status, 200);
    EXPECT_EQ(cold.status, 200);
    EXPECT_GT(refused, 0);
    // Loose bounds, far above the goals (bench/ has the figures): before, the login waited seconds.
    EXPECT_LT(login_seconds, 2.0);
    EXPECT_LT(cold_seconds, 2.0);
    // The first failure of the user from the address; the counts come a minute later.
    EXPECT_LE(log.lines().size(), 2u) << log.text();
    EXPECT_EQ(log.text().find("alice:w"), std::string::npos);
}
