// The HTTP side of the server: framing, keep-alive, limits, failures, shutdown.
#include "app/app_info.hpp"
#include "core/http_error.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/floors.hpp"

namespace {

// The service's own routes over the "normal" fixture, plus two that fail or wait on demand. The
// fixture class and the shutdown test both build their servers from it.
std::vector<Route> routes_with_extras() {
    auto routes = make_routes(proc_fixture("normal"));
    routes.push_back({.path = "/test/fails",
                      .tag = "Test",
                      .name = "get_fails",
                      .handler = [](const Request&, const Reply&) -> Withdraw { throw std::runtime_error("broken on purpose"); }});
    // Replies from the waiting pool after a blocking sleep.
    routes.push_back({.path = "/test/slow",
                      .tag = "Test",
                      .name = "get_slow",
                      .handler = [](const Request& request, Reply reply) -> Withdraw {
                          // The job owns the Reply, so the handler returns at once and the answer
                          // follows about 300 ms later from the thread that slept.
                          request.run_blocking([reply = std::move(reply)] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(300));
                              reply(Result(R"({"slow":true})"));
                          });
                          // Nothing to withdraw: the sleep can't be cut short, so the job may
                          // still reply after its client has gone.
                          return [] {};
                      }});
    return routes;
}

// Compared byte for byte, so the order of the fields and the form of the numbers count too. The
// percentage comes from total and available memory, not from free: (16318436 - 12000000) /
// 16318436 = 26.46 %.
const char* kRamBody =
    R"({"total_memory_kb":"16318436 kB","free_memory_kb":"1236280 kB","available_memory_kb":"12000000 kB",)"
    R"("cached_memory_kb":"9876543 kB","buffer_memory_kb":"512344 kB","used_memory_percent":26.46})";

// Splits what one connection received into its answers, feeding the rest of each parse into the
// next. It stops at status 0 and drops whatever is left without an error, so callers check the
// number of answers before they index them.
std::vector<HttpResult> all_answers(std::string text) {
    std::vector<HttpResult> answers;
    for (;;) {
        std::string rest;
        HttpResult answer = parse_answer(text, &rest);
        if (answer.status == 0) break;
        answers.push_back(answer);
        text = rest;
    }
    return answers;
}

}  // namespace

class server : public ::testing::Test {
protected:
    // GoogleTest builds the fixture anew for each TEST_F, so no test sees connections or waiting
    // jobs of another.
    TestServer server_{routes_with_extras()};
    std::uint16_t port() { return server_.port(); }
};

TEST_F(server, keeps_the_connection_for_pipelined_requests) {
    // All three requests are sent as one text. The 404 in third place shows that the answers come
    // back in the order of the requests, and its Connection: close ends the exchange.
    std::string text = raw_exchange(port(),
                                    "GET /api/ram HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /api/loadavg HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answers = all_answers(text);
    ASSERT_EQ(answers.size(), 3u) << text;
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, kRamBody);
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[2].status, 404);
    EXPECT_EQ(answers[2].body, R"({"detail":"Not Found"})");
    EXPECT_EQ(answers[2].headers["connection"], "close");
}

TEST_F(server, answers_http_1_0_and_closes) {
    // HTTP/1.0 requires no Host header and closes by default, so the request carries neither Host
    // nor Connection.
    std::string text = raw_exchange(port(), "GET /api/ram HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(text.starts_with("HTTP/1.0 200 OK\r\n")) << text;
    EXPECT_EQ(parse_answer(text).body, kRamBody);
}

TEST_F(server, answers_405_with_allow_and_404_with_detail) {
    auto posted = http_get(port(), "/api/ram", "POST");
    EXPECT_EQ(posted.status, 405);
    EXPECT_EQ(posted.headers["allow"], "GET");
    EXPECT_EQ(posted.body, R"({"detail":"Method Not Allowed"})");
    // The slash at the end makes this a different path, which is not redirected to /api/ram.
    auto unknown = http_get(port(), "/api/ram/");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(unknown.headers["content-type"], "application/json");
}

TEST_F(server, a_failing_handler_answers_500_and_the_next_request_is_served) {
    // Must exist before the request, so that the line logged for the failure is caught.
    LogCapture log;
    auto failed = http_get(port(), "/test/fails");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"detail":"Internal Server Error"})");
    auto lines = log.lines();
    // One failure gives exactly one line. The check is an ASSERT because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" - ERROR - Exception in get_fails for GET /test/fails: broken on purpose"),
              std::string::npos);
    EXPECT_EQ(http_get(port(), "/api/ram").body, kRamBody);
}

TEST_F(server, refuses_requests_beyond_its_limits) {
    // The 9000 letters exceed 8 KiB (8192 bytes) by themselves: in a header they give 431, in the
    // target 414. The NUL case is joined from a std::string and a char, since a plain literal
    // would be cut at the NUL when converted. The last two cases are well-formed requests that
    // fail at routing, so they get 405 and 404 rather than 400.
    struct Case {
        std::string name;
        std::string request;
        int status;
    } cases[] = {
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
        {"bad request line", "GET\r\n\r\n", 400},
        {"bad header", "GET /api/ram HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"bad version", "GET /api/ram HTTP/9.9\r\n\r\n", 400},
        {"header block over 8 KiB", "GET /api/ram HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"target over 8 KiB", "GET /api/disk/" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"body over the limit", "GET /api/ram HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'),
         413},
        {"invalid percent-encoding", "GET /api/disk/%zz HTTP/1.1\r\n\r\n", 400},
        {"absolute-form target", "GET http://127.0.0.1/api/ram HTTP/1.1\r\n\r\n", 400},
        {"NUL byte in the target", std::string("GET /api/") + '\0' + "ram HTTP/1.1\r\n\r\n", 400},
        {"unknown method", "BREW /api/ram HTTP/1.1\r\n\r\n", 405},
        {"HTTP/1.0 without Host, unknown route", "GET /api/nothing HTTP/1.0\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        std::string text = raw_exchange(port(), c.request);
        auto answer = parse_answer(text);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << text;
        // The detail texts differ from case to case, so only the JSON shape that they share is
        // checked.
        EXPECT_TRUE(answer.body.starts_with(R"({"detail":")")) << c.name;
        // The server goes on serving.
        EXPECT_EQ(http_get(port(), "/api/loadavg").status, 200) << c.name;
    }
}

TEST_F(server, clients_that_go_away_mid_request_leave_it_serving) {
    struct Case {
        std::string name;
        std::string sent;
        bool reset;  // an RST instead of a FIN
    } cases[] = {
        {"half a header, then FIN", "GET /api/ram HTTP/1.1\r\nHost: x\r\nX-Half", false},
        {"half a header, then RST", "GET /api/ram HTTP/1.1\r\nHost: x\r\nX-Half", true},
        {"half a body, then FIN", "GET /api/ram HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", false},
        {"a request whose answer waits, then RST", "GET /test/slow HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"a request whose answer waits, then FIN", "GET /test/slow HTTP/1.1\r\nHost: x\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        // MSG_NOSIGNAL turns a send on a closed connection into an error; without it SIGPIPE would
        // end the whole test program.
        ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        if (c.reset) {
            // Lingering switched on with a time of 0 makes close() drop the connection with an RST
            // instead of the usual FIN.
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fd);
        // Asked right after the close, while a slow answer for the lost client may still be
        // pending.
        EXPECT_EQ(http_get(port(), "/api/loadavg").status, 200) << c.name;
    }
    // The waiting answers find their connections gone; the server still serves them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Goes through the waiting pool again, to show that replies to lost connections have not
    // broken it.
    EXPECT_EQ(http_get(port(), "/test/slow").status, 200);
    EXPECT_EQ(http_get(port(), "/api/ram").body, kRamBody);
}

TEST_F(server, reads_and_ignores_a_small_body_on_a_get) {
    // The second request follows the five body bytes directly. If the server did not consume
    // exactly "hello", it would read the next request line as "helloGET /api/ram" and the second
    // answer would not be a 200 with the RAM body.
    std::string text = raw_exchange(port(),
                                    "GET /api/ram HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                                    "GET /api/ram HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto answers = all_answers(text);
    ASSERT_EQ(answers.size(), 2u) << text;
    EXPECT_EQ(answers[0].body, kRamBody);
    EXPECT_EQ(answers[1].body, kRamBody);
}

TEST_F(server, waiting_handlers_do_not_hold_up_other_routes) {
    std::atomic<int> slow_done{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 8; ++i)
        slow.emplace_back([&] {
            // Counted from eight threads, hence the atomic. A request that fails is not counted,
            // so the final check for 8 also catches errors.
            if (http_get(port(), "/test/slow").status == 200) ++slow_done;
        });
    // Gives the slow requests time to arrive; 50 ms is well below the 300 ms they take.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Answered while the waiting pool is busy with the slow requests.
    EXPECT_EQ(http_get(port(), "/api/ram").status, 200);
    // Had /api/ram queued behind the slow requests, all 8 would be done by now.
    EXPECT_LT(slow_done.load(), 8);
    for (auto& t : slow) t.join();
    EXPECT_EQ(slow_done.load(), 8);
}

TEST(server_shutdown, requests_in_progress_finish_and_idle_connections_close) {
    // Built by hand instead of through the fixture, because the test itself must decide when run()
    // ends. The router is declared first, so it outlives the server that is given it.
    Router router = make_router(routes_with_extras(), kApiInfo);
    // Port 0 lets the system choose a free port, which server.port() then reports.
    HttpServer server(router, {.listen = {{"127.0.0.1", 0}}, .io_threads = 2, .stop_on_signals = false});
    std::thread runner([&] { server.run(); });
    std::uint16_t port = server.port();

    // Connects and never sends a byte, so the server has no request to finish on it.
    int idle = connect_loopback(port);
    ASSERT_GE(idle, 0);
    HttpResult slow_answer;
    std::thread slow([&] { slow_answer = http_get(port, "/test/slow"); });
    // By now the slow request should be in its 300 ms sleep, so stop() comes while its answer is
    // still owed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto started = std::chrono::steady_clock::now();
    server.stop();
    runner.join();
    // slow_answer is written by the other thread, so it may be read only after this join.
    slow.join();
    EXPECT_EQ(slow_answer.status, 200);
    EXPECT_EQ(slow_answer.body, R"({"slow":true})");
    // The idle connection did not keep the server for the whole grace time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    char byte;
    // recv gives 0 for an orderly close; a reset would give -1.
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // closed by the server
    ::close(idle);
    EXPECT_LT(connect_loopback(port), 0);     // no longer listening
}
