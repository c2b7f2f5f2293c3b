// The /proc routes over HTTP against fixture files.
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

namespace {

// One request and its whole expected answer. The body is the exact text, so key order, spacing and
// number format all count.
struct RouteCase {
    const char* fixture;
    const char* target;
    int status;
    const char* body;
};

void expect_answers(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
        // Each case gets a server of its own, because the fixture is fixed when the routes are
        // made.
        TestServer server(make_routes(proc_fixture(c.fixture)));
        auto answer = http_get(server.port(), c.target);
        // EXPECT lets the later cases run after a mismatch, and the fixture and target in the
        // message tell which case failed.
        EXPECT_EQ(answer.status, c.status) << c.fixture << " " << c.target;
        EXPECT_EQ(answer.body, c.body) << c.fixture << " " << c.target;
        EXPECT_EQ(answer.headers["content-type"], "application/json");
    }
}

}  // namespace

// The used share comes from the available memory, not the free: (16318436 - 12000000) / 16318436
// is 26.46 %. Without an available figure it is 100.0, as if nothing were available, and without a
// total it is a plain 0. The uptime 90061.5 splits as 86400 + 3600 + 60 + 1.5, which gives one
// day, hour, minute and second, the half dropped from the remainder.
TEST(kernel_routes, answer_the_kernel_figures) {
    expect_answers({
        {"normal", "/api/ram", 200,
         R"({"total_memory_kb":"16318436 kB","free_memory_kb":"1236280 kB","available_memory_kb":"12000000 kB",)"
         R"("cached_memory_kb":"9876543 kB","buffer_memory_kb":"512344 kB","used_memory_percent":26.46})"},
        {"normal", "/api/loadavg", 200, R"({"load_avg_1m":"0.52","load_avg_5m":"0.58","load_avg_15m":"0.59"})"},
        {"normal", "/api/uptime", 200,
         R"({"uptime_seconds":90061.5,"uptime_days":1,"uptime_hours":1,"uptime_minutes":1,"uptime_seconds_remainder":1})"},
        {"no_available", "/api/ram", 200,
         R"({"total_memory_kb":"16318436 kB","free_memory_kb":"1236280 kB","available_memory_kb":"N/A",)"
         R"("cached_memory_kb":"9876543 kB","buffer_memory_kb":"512344 kB","used_memory_percent":100.0})"},
        {"no_total", "/api/ram", 200,
         R"({"total_memory_kb":"N/A","free_memory_kb":"1236280 kB","available_memory_kb":"12000000 kB",)"
         R"("cached_memory_kb":"9876543 kB","buffer_memory_kb":"512344 kB","used_memory_percent":0})"},
    });
}

TEST(kernel_routes, a_query_string_changes_nothing) {
    TestServer server(make_routes(proc_fixture("normal")));
    for (const char* route : {"/api/ram", "/api/loadavg", "/api/uptime"}) {
        auto plain = http_get(server.port(), route);
        // The answer is compared with the plain one of the same server, so this test does not
        // depend on the fixture's figures.
        auto with_query = http_get(server.port(), std::string(route) + "?verbose=1&x=%20");
        EXPECT_EQ(with_query.status, 200);
        EXPECT_EQ(with_query.body, plain.body);
    }
}

TEST(kernel_routes, a_missing_file_answers_500_without_a_log_line) {
    TestServer server(make_routes(proc_fixture("missing")));
    struct {
        const char* target;
        const char* body;
    } cases[] = {
        {"/api/ram", R"({"detail":"Error retrieving RAM information"})"},
        {"/api/loadavg", R"({"detail":"Error retrieving load average information"})"},
        {"/api/uptime", R"({"detail":"Error retrieving uptime information"})"},
    };
    for (const auto& c : cases) {
        // A new capture for each request, begun once the server is up, so the count below belongs
        // to this request alone.
        LogCapture log;
        auto answer = http_get(server.port(), c.target);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(log.lines().size(), 0u) << log.text();
    }
}

TEST(kernel_routes, other_failures_are_logged_once_then_answer_500) {
    struct {
        const char* fixture;
        const char* target;
        const char* detail;
        const char* logged_cause;
    } cases[] = {
        {"malformed", "/api/ram", "Error retrieving RAM information", "'lots'"},
        {"malformed", "/api/loadavg", "Error retrieving load average information", "three"},
        {"malformed", "/api/uptime", "Error retrieving uptime information", "empty"},
        {"unreadable", "/api/ram", "Error retrieving RAM information", "Is a directory"},
        {"unreadable", "/api/loadavg", "Error retrieving load average information", "Is a directory"},
        {"unreadable", "/api/uptime", "Error retrieving uptime information", "Is a directory"},
    };
    for (const auto& c : cases) {
        TestServer server(make_routes(proc_fixture(c.fixture)));
        LogCapture log;
        auto answer = http_get(server.port(), c.target);
        EXPECT_EQ(answer.status, 500);
        // The client gets the general detail only; the log line repeats it and adds the cause
        // after a colon.
        EXPECT_EQ(answer.body, std::string(R"({"detail":")") + c.detail + "\"}");
        auto lines = log.lines();
        // This has to be an ASSERT: with no line captured, lines[0] below would read from an empty
        // list.
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_TRUE(lines[0].find(std::string(" - ERROR - ") + c.detail + ": ") != std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].find(c.logged_cause) != std::string::npos) << lines[0];
    }
}
