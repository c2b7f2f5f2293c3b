// Hostile and heavy clients: stalled headers, many idle connections, shutdown
// under load, long runs. Loopback only; each test is bounded in time and count.
#include "tests/support/http_client.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/support/floors.hpp"

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end the
// test process. A partial send counts as failure and is not resumed.
bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until "\r\n\r\n" and the Content-Length body arrived; false on EOF or timeout.
bool read_one_answer(int fd, int timeout_ms = 5000) {
    std::string data;
    char buf[4096];
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at the deadline again; a failed or
        // interrupted poll simply goes round once more.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        // The whole buffer is parsed again after each read. The body must match Content-Length
        // exactly, so requests must not be pipelined: bytes of a second answer would make the body
        // too long and the match would not come.
        auto answer = parse_answer(data);
        if (answer.status != 0 && answer.body.size() == std::stoul(answer.headers["content-length"])) return true;
    }
    return false;
}

// True when the peer has closed the connection (EOF or reset) within the timeout.
bool closed_by_peer(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char byte;
    // poll also wakes for data, so one byte is read to tell the cases apart: 0 is EOF, a negative
    // result is an error such as a reset. Unread answer bytes give false, so callers must drain
    // the connection first.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST(faults, stalled_headers_are_cut_off_while_new_clients_are_answered) {
    // Client and server ends are both in this process, so 500 connections take about 1000
    // descriptors.
    ASSERT_TRUE(raise_descriptor_limit(4096)) << "needs a descriptor limit of 4096";
    TestServer server(make_routes(proc_fixture("normal")));
    std::vector<int> stalled;
    for (int i = 0; i < 500; ++i) {
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        // The last header line is left open and no blank line follows, so the server keeps waiting
        // for the rest of the request.
        ASSERT_TRUE(send_all(fd, "GET /api/ram HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "));
        stalled.push_back(fd);
    }
    // Taken after the last connection is opened. The first ones began their wait a little earlier,
    // which is why the lower bound at the end is 9 s and not 10 s.
    auto started = Clock::now();
    // All the while, a new client is answered at once.
    while (Clock::now() - started < 8s) {
        auto t0 = Clock::now();
        EXPECT_EQ(http_get(server.port(), "/api/ram").status, 200);
        EXPECT_LT(Clock::now() - t0, 2s);
        std::this_thread::sleep_for(500ms);
    }
    // The header deadline is 10 s: every stalled connection is closed by 14 s.
    std::size_t closed = 0;
    for (int fd : stalled) {
        // The connections share one end time instead of getting 14 s each. If this is reached at 8
        // s, the first may wait 6000 ms; past 14 s the remainder is negative and is raised to 1
        // ms, because poll takes a negative timeout as "wait forever".
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + 14s - Clock::now());
        if (closed_by_peer(fd, static_cast<int>(std::max<long>(left.count(), 1)))) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, stalled.size());
    EXPECT_GE(Clock::now() - started, 9s);  // not before the deadline
}

TEST(faults, many_idle_keep_alive_connections_do_not_stop_new_clients_and_then_close) {
    // Both ends of 2000 connections are about 4000 descriptors, which leaves room for the rest of
    // the process.
    ASSERT_TRUE(raise_descriptor_limit(5000)) << "needs a descriptor limit of 5000";
    TestServer server(make_routes(proc_fixture("normal")));
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        // HTTP/1.1 without "Connection: close" keeps the connection open after the answer, so it
        // then sits idle.
        ASSERT_TRUE(send_all(fd, "GET /api/uptime HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        idle.push_back(fd);
    }
    // The answers are read in full before the closing is watched: a leftover byte would make
    // closed_by_peer report an open connection.
    for (int fd : idle) ASSERT_TRUE(read_one_answer(fd));
    // The 14 s for the closing count from here, when the last answer has been read. Unlike the
    // stalled headers test, this one sets no earliest time.
    auto answered = Clock::now();
    EXPECT_EQ(http_get(server.port(), "/api/ram").status, 200);
    std::size_t closed = 0;
    for (int fd : idle) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered + 14s - Clock::now());
        if (closed_by_peer(fd, static_cast<int>(std::max<long>(left.count(), 1)))) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, idle.size());
}

TEST(faults, sigterm_under_load_completes_answers_and_exits_0) {
    // Port 0 lets the system choose a free port; the real one is read from the line the service
    // prints.
    ServiceProcess service({"--port", "0"});
    int port = listening_port(service.wait_for_line("Listening on"));
    ASSERT_GT(port, 0) << service.err();
    std::atomic<bool> stop{false};
    // `answered` counts complete answers, `torn` those that broke off after at least one byte.
    std::atomic<int> answered{0}, torn{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            while (!stop) {
                int fd = connect_loopback(static_cast<std::uint16_t>(port));
                if (fd < 0) return;  // no longer listening
                // Up to 50 requests share a connection, so the signal can arrive between two
                // answers as well as during one.
                for (int i = 0; i < 50 && !stop; ++i) {
                    if (!send_all(fd, "GET /api/loadavg HTTP/1.1\r\nHost: x\r\n\r\n")) break;
                    std::string data;
                    char buf[4096];
                    bool complete = false;
                    // Ends with `complete` still false when the peer closes or the read fails
                    // before the whole body is in.
                    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
                        data.append(buf, static_cast<std::size_t>(n));
                        auto answer = parse_answer(data);
                        if (answer.status == 200 && answer.body.size() == std::stoul(answer.headers["content-length"])) {
                            complete = true;
                            break;
                        }
                    }
                    if (complete) {
                        ++answered;
                    } else {
                        // A close before any byte arrived is not counted, as shutdown may fall
                        // between two requests. Only an answer that was begun has to be finished.
                        if (!data.empty()) ++torn;  // part of an answer, then a close
                        break;
                    }
                }
                ::close(fd);
            }
        });
    }
    std::this_thread::sleep_for(1s);
    // The clients are told to stop only after this returns, so they keep sending requests
    // throughout the shutdown.
    int status = service.stop(SIGTERM);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << service.err();
    // Shows that there was real load; without it, zero torn answers could mean that hardly
    // anything was asked.
    EXPECT_GT(answered.load(), 100);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_NE(service.err().find(" - INFO - Shutting down"), std::string::npos);
}

TEST(faults, a_hundred_thousand_requests_leave_descriptors_threads_and_memory_at_their_baseline) {
    TestServer server(make_routes(proc_fixture("normal")));
    // Opens each connection in its own thread and returns the number of complete answers. A
    // connection that fails gives up its remaining requests, so the total falls short of
    // connections times per_connection.
    auto run_batch = [&](int connections, int per_connection) {
        std::vector<std::thread> clients;
        std::atomic<int> ok{0};
        for (int c = 0; c < connections; ++c) {
            clients.emplace_back([&] {
                int fd = connect_loopback(server.port());
                if (fd < 0) return;
                for (int i = 0; i < per_connection; ++i) {
                    if (!send_all(fd, "GET /api/ram HTTP/1.1\r\nHost: x\r\n\r\n") || !read_one_answer(fd)) break;
                    ++ok;
                }
                ::close(fd);
            });
        }
        for (auto& t : clients) t.join();
        return ok.load();
    };
    // A first batch settles allocator pools and thread stacks.
    EXPECT_EQ(run_batch(10, 1000), 10000);
    // Gives the server time to notice the closed connections, which would otherwise still be
    // counted in the baseline.
    std::this_thread::sleep_for(200ms);
    auto fds = open_descriptors();
    auto threads = status_field("Threads");
    auto rss = status_field("VmRSS");
    // Twice the connections of the first batch, so anything kept per connection would show up in
    // the counts below.
    EXPECT_EQ(run_batch(20, 5000), 100000);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(status_field("Threads"), threads);
    // Memory is compared only in builds without a sanitizer; descriptors and threads are compared
    // in both.
    if (!kSanitizer) {
        // The figures are in kB, so 100000 requests may add less than 2 MiB. That is about 21
        // bytes each, so even a small leak per request would be seen.
        EXPECT_LT(status_field("VmRSS"), rss + 2048) << "kB before: " << rss;
    }
}
