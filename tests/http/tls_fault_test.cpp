// The hostile and heavy clients of the fault tests, over TLS: stalled
// handshakes and headers, many idle connections, malformed requests, a flood,
// churn, SIGTERM under load, a request waiting for a slow docker meanwhile, and
// the 100,000-request baseline. Loopback only; bounded in time and count.
#include "tests/support/fake_docker.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tls_client.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/support/floors.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tells whether the peer has ended the connection, throwing away any data that comes before the
// end. The timeout applies to each wait for data, not to the whole call, so a peer that keeps
// sending can hold it for longer.
bool closed_by_peer(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    for (;;) {  // what the server sent before its close
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // 0 is an orderly close, and an error such as a reset counts as closed too. EAGAIN means
        // that the connection is open with nothing to read.
        if (n <= 0) return n == 0 || errno != EAGAIN;
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
    }
}

// Never less than 1: poll takes a negative timeout as "wait for ever", so a deadline already past
// must not give one. Such a call still gets a 1 ms look at the socket.
int left_ms(Clock::time_point until) {
    return static_cast<int>(std::max<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count(), 1));
}

class TlsFaults : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // certificates.
    void SetUp() override { ASSERT_EQ(certs.failure(), ""); }
    ServerOptions options() const {
        return {.tls = TlsSettings{.certificate = certs.path("server.crt"), .key = certs.path("server.key")}};
    }
    TlsClientOptions client() const { return {.ca_file = certs.path("ca.crt")}; }
    TestCertificates certs;
};

}  // namespace

TEST_F(TlsFaults, stalled_handshakes_and_headers_are_cut_at_the_header_deadline_while_new_clients_are_answered) {
    // 200 silent, 200 half-hello and 50 half-header connections make 450. Client and server share
    // this process, so both ends count: about 900 descriptors before the probes.
    ASSERT_TRUE(raise_descriptor_limit(4096)) << "needs a descriptor limit of 4096";
    TestServer server(make_routes(proc_fixture("normal")), options());
    std::vector<int> silent, half_hello;
    std::vector<std::unique_ptr<TlsConnection>> half_headers;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(connect_loopback(server.port()));
        int fd = connect_loopback(server.port());
        // The first bytes of a ClientHello record, and no more.
        ::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);
        half_hello.push_back(fd);
    }
    // Taken after the 400 raw connections were made but before the half headers, so the time
    // limits below are measured from between the two groups.
    const auto started = Clock::now();
    for (int i = 0; i < 50; ++i) {
        half_headers.push_back(std::make_unique<TlsConnection>(server.port(), client()));
        ASSERT_TRUE(half_headers.back()->open());
        // The blank line that would end the headers never comes, so this request stays incomplete
        // after a finished handshake.
        ASSERT_TRUE(half_headers.back()->send("GET /api/ram HTTP/1.1\r\nHost: x\r\nX-Half: "));
    }
    // Regular clients are tried for 8 seconds while the stalled ones are held, and each must be
    // answered within 2 seconds.
    while (Clock::now() - started < 8s) {
        auto t0 = Clock::now();
        EXPECT_EQ(https_get(server.port(), "/api/ram", "", client()).status, 200);
        EXPECT_LT(Clock::now() - t0, 2s);
        std::this_thread::sleep_for(500ms);
    }
    std::size_t closed = 0;
    // All the checks share one end, 14 s after the start, so the 450 waits together stay bounded
    // instead of taking up to 14 s each.
    for (auto* fds : {&silent, &half_hello})
        for (int fd : *fds) {
            if (closed_by_peer(fd, left_ms(started + 14s))) ++closed;
            ::close(fd);
        }
    for (auto& connection : half_headers)
        if (connection->closed_by_peer(left_ms(started + 14s))) ++closed;
    EXPECT_EQ(closed, silent.size() + half_hello.size() + half_headers.size());
    // If the server had cut everyone early, the checks above would return at once and the test
    // would arrive here soon after the 8 s loop, short of 9 s.
    EXPECT_GE(Clock::now() - started, 9s);  // not before the deadline
}

TEST_F(TlsFaults, many_idle_tls_connections_do_not_stop_new_clients_and_then_close) {
    // 2000 connections with both ends in this process take 4000 descriptors, which leaves some to
    // spare for the rest.
    ASSERT_TRUE(raise_descriptor_limit(5000)) << "needs a descriptor limit of 5000";
    TestServer server(make_routes(proc_fixture("normal")), options());
    std::vector<std::unique_ptr<TlsConnection>> idle;
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<TlsConnection>(server.port(), client()));
        ASSERT_TRUE(idle.back()->open()) << i;
        // The answers are read in a second loop, so all 2000 connections are open and have sent
        // their request before the first answer is read.
        ASSERT_TRUE(idle.back()->send("GET /api/uptime HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (auto& connection : idle) ASSERT_EQ(connection->read_answer().status, 200);
    // Taken after the last answer was read, so no connection has been idle for less time than this
    // clock shows, and 14 s is enough for all of them.
    const auto answered = Clock::now();
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", client()).status, 200);
    std::size_t closed = 0;
    for (auto& connection : idle)
        if (connection->closed_by_peer(left_ms(answered + 14s))) ++closed;
    EXPECT_EQ(closed, idle.size());
}

TEST_F(TlsFaults, malformed_requests_and_records_get_their_answer_or_a_close) {
    TestServer server(make_routes(proc_fixture("normal")), options());
    // These bytes travel inside a working TLS session, so even the garbage gets a readable 400.
    // The same 9000 letters give 414 in the target and 431 in a header.
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"bad target", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"long headers", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"big body", "GET /api/ram HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'),
         413},
        {"garbage", std::string("\x01\x02\x03 not http\r\n\r\n"), 400},
    };
    for (const auto& c : cases) {
        auto exchange = tls_exchange(server.port(), c.bytes, client());
        // Checked apart from the status, so a TLS failure is not mistaken for a wrong HTTP answer.
        EXPECT_TRUE(exchange.handshake) << c.name << exchange.error;
        EXPECT_EQ(parse_answer(exchange.received).status, c.status) << c.name;
    }
    // Not TLS at all, and a record that is no handshake: closed, and the server goes on.
    for (std::string bytes : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("\x17\x03\x03\x00\x05hello", 10)})
        EXPECT_EQ(parse_answer(raw_exchange(server.port(), bytes, 3000)).status, 0);
    // The server must still serve a regular client after the seven bad exchanges above.
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", client()).status, 200);
}

TEST_F(TlsFaults, a_flood_and_churn_of_tls_clients_are_all_answered) {
    TestServer server(make_routes(proc_fixture("normal")), options());
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> clients;
    // Eight keep-alive clients, and four that make a new connection for every request.
    for (int c = 0; c < 12; ++c) {
        // c is captured by value, because the loop changes it while the threads are already
        // running.
        clients.emplace_back([&, c] {
            const bool churn = c >= 8;
            const auto until = Clock::now() + 3s;
            std::unique_ptr<TlsConnection> connection;
            while (Clock::now() < until) {
                // A churning client replaces its connection before every request. The new one is
                // made before the old one is destroyed, so it holds two for a moment. A keep-alive
                // client never reconnects, so once its connection is lost its further requests
                // count as failed.
                if (!connection || churn) connection = std::make_unique<TlsConnection>(server.port(), client());
                if (connection->send("GET /api/ram HTTP/1.1\r\nHost: x\r\n\r\n") &&
                    connection->read_answer().status == 200)
                    ++ok;
                else
                    ++failed;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    // A low floor, there to show that the load really ran; the strict check is that none failed.
    EXPECT_GT(ok.load(), 100);
}

// Runs the service as a process of its own, since the test is about a real signal and an exit
// status.
TEST_F(TlsFaults, sigterm_under_tls_load_completes_answers_and_exits_0) {
    const auto dir = std::filesystem::path(certs.path(""));
    // web.yml is written beside the certificates because it names them without a directory. The
    // stream is a temporary, so the file is flushed and closed before the service starts.
    std::ofstream(dir / "web.yml") << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    ServiceProcess service({"--port", "0", "--web.config.file", (dir / "web.yml").string()});
    // The service was given port 0, so the port it really got is read from its log line.
    int port = listening_port(service.wait_for_line("Listening on https://"));
    ASSERT_GT(port, 0) << service.err();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            while (!stop) {
                TlsConnection connection(static_cast<std::uint16_t>(port), client());
                // Once the listener is gone a new connection fails, which ends this client without
                // counting as an error.
                if (!connection.open()) return;  // no longer listening
                // After 50 requests the client reconnects, so the load holds new handshakes as
                // well as requests on open connections.
                for (int i = 0; i < 50 && !stop; ++i) {
                    if (!connection.send("GET /api/loadavg HTTP/1.1\r\nHost: x\r\n\r\n")) break;
                    // A lost answer is not held against the service, since the shutdown may close
                    // a connection between two requests; the client then tries to connect again.
                    if (connection.read_answer().status != 200) break;
                    ++answered;
                }
            }
        });
    }
    // The signal comes while the clients are being answered: wait for that, not for a set time.
    for (int i = 0; i < 3000 && answered < 50; ++i) std::this_thread::sleep_for(10ms);
    // Read before the signal, because clients may still be answered during the shutdown. The loop
    // above waits at most 3000 x 10 ms = 30 s for 50 answers.
    const int answered_before = answered.load();
    int status = service.stop(SIGTERM);
    // Set only after the service has stopped, so the load goes on throughout the shutdown.
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << service.err();
    EXPECT_GE(answered_before, 50) << "the clients were not being answered when the signal came";
    EXPECT_NE(service.err().find(" - INFO - Shutting down"), std::string::npos);
}

TEST_F(TlsFaults, a_request_waiting_for_a_slow_docker_is_answered_while_clients_stall_and_flood) {
    ASSERT_TRUE(raise_descriptor_limit(4096)) << "needs a descriptor limit of 4096";
    FakeDocker docker;
    docker.set("stats.out", canned("stats_web.out"));
    // Makes the fake docker take 2 seconds for stats, the time in which the load below has to run.
    docker.set("stats.sleep", "2");
    Sources sources = proc_fixture("normal");
    // Only docker is replaced; the other sources still read the fixture, so /api/ram can be
    // answered without waiting for it.
    sources.docker = docker.tool();
    TestServer server(make_routes(sources), options());
    // Waits for docker over TLS.
    TlsConnection waiting(server.port(), client());
    ASSERT_TRUE(waiting.open());
    const auto asked = Clock::now();
    // Sent before any of the load starts, so the request is already waiting when the stalled
    // clients and the flood arrive.
    ASSERT_TRUE(waiting.send("GET /api/docker/containers HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Meanwhile: stalled handshakes, half headers over TLS and a flood of keep-alive clients.
    std::vector<int> stalled;
    for (int i = 0; i < 100; ++i) {
        int fd = connect_loopback(server.port());
        ::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    std::vector<std::unique_ptr<TlsConnection>> half;
    for (int i = 0; i < 20; ++i) {
        half.push_back(std::make_unique<TlsConnection>(server.port(), client()));
        ASSERT_TRUE(half.back()->open());
        ASSERT_TRUE(half.back()->send("GET /api/ram HTTP/1.1\r\nHost: x\r\nX-Half: "));
    }
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < 8; ++c)
        flood.emplace_back([&] {
            TlsConnection connection(server.port(), client());
            // 2.5 seconds outlasts docker's 2, so the flood should still be running when the
            // waiting answer is due.
            const auto until = Clock::now() + 2500ms;
            while (Clock::now() < until) {
                if (connection.send("GET /api/ram HTTP/1.1\r\nHost: x\r\n\r\n") &&
                    connection.read_answer().status == 200)
                    ++ok;
                else
                    ++failed;
            }
        });
    // The timeout is well above the 5 s allowed below, so a late answer is reported with its time
    // rather than as no answer.
    const auto answer = waiting.read_answer(10000);
    // Measured before the flood is joined, or the flood's own running time would be counted in.
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    for (auto& t : flood) t.join();
    for (int fd : stalled) ::close(fd);
    std::cout << "/api/docker/containers over TLS (docker takes 2 s): " << seconds << " s, beside " << ok
              << " flooding requests\n";
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"([{"container_id":"4f2a9c1e07b3","name":"web","cpu_usage":"0.15%","memory_usage":)"
                           R"("10.5MiB / 1.944GiB","network_io":"1.2kB / 648B","block_io":"0B / 0B","pids":"3"}])")
        << answer.body;
    // Docker's 2 seconds plus a margin for the load.
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(ok.load(), 100);
    // One request for the containers must start docker stats exactly once, whatever else the
    // server is doing.
    EXPECT_EQ(docker.run_count("stats"), 1u);
}

// As the plain baseline, over TLS: 100,000 requests on 20 keep-alive
// connections (a few seconds; the handshakes are few, the records many).
TEST_F(TlsFaults, a_hundred_thousand_tls_requests_leave_descriptors_threads_and_memory_at_their_baseline) {
    TestServer server(make_routes(proc_fixture("normal")), options());
    // Returns how many requests got a 200. A client stops at its first failure, so any failure
    // leaves the total short of connections x per_connection.
    auto run_batch = [&](int connections, int per_connection) {
        std::vector<std::thread> clients;
        std::atomic<int> ok{0};
        for (int c = 0; c < connections; ++c) {
            clients.emplace_back([&] {
                TlsConnection connection(server.port(), client());
                if (!connection.open()) return;
                for (int i = 0; i < per_connection; ++i) {
                    if (!connection.send("GET /api/ram HTTP/1.1\r\nHost: x\r\n\r\n") ||
                        connection.read_answer().status != 200)
                        break;
                    ++ok;
                }
            });
        }
        // After the joins the client threads and their connections are gone, so they don't show in
        // the measurements that follow.
        for (auto& t : clients) t.join();
        return ok.load();
    };
    // A first batch, as many connections at once as the measured one, settles allocator pools, the
    // clients' thread stacks and the TLS buffers (all in this process) at their level for that many.
    EXPECT_EQ(run_batch(20, 500), 10000);
    // Leaves the server time to close its own ends of the 20 connections, which would otherwise be
    // counted in the baseline.
    std::this_thread::sleep_for(200ms);
    const auto fds = open_descriptors();
    const auto threads = status_field("Threads");
    const auto rss = status_field("VmRSS");
    const auto start = Clock::now();
    EXPECT_EQ(run_batch(20, 5000), 100000);
    std::cout << "100,000 requests over TLS in " << std::chrono::duration<double>(Clock::now() - start).count()
              << " s\n";
    std::this_thread::sleep_for(200ms);
    // Descriptors and threads must match exactly: even one leaked per connection would show as 20
    // more.
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(status_field("Threads"), threads);
    if (!kSanitizer) {
        // VmRSS is in kB, so 2 MiB of growth is allowed. Over 100,000 requests that is about 21
        // bytes each, so even a small leak per request would show. Sanitizer builds are left out
        // because they hold on to freed memory.
        EXPECT_LT(status_field("VmRSS"), rss + 2048) << "kB before: " << rss;
    }
}
