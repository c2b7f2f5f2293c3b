// The /proc routes over HTTP against fixture files.
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

namespace fs = std::filesystem;

// body is compared with the answer character for character, so key order, spacing and the form of
// each number are part of what a row pins.
struct RouteCase {
    const char* fixture;
    const char* target;
    int status;
    const char* body;
};

// Starts a separate server for each row, since the fixture is fixed when the routes are made; it
// is gone before the next row starts. The checks are EXPECTs, so one wrong row does not hide the
// rows after it, and each failure names the fixture and target.
void expect_answers(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
        TestServer server(make_routes(proc_fixture(c.fixture)));
        auto answer = http_get(server.port(), c.target);
        EXPECT_EQ(answer.status, c.status) << c.fixture << " " << c.target;
        EXPECT_EQ(answer.body, c.body) << c.fixture << " " << c.target;
        EXPECT_EQ(answer.headers["content-type"], "application/json");
    }
}

}  // namespace

TEST(kernel_routes, answer_the_kernel_figures) {
    // The normal percentage is total less available over total: (16318436 - 12000000) / 16318436
    // gives 26.46. Without an available figure the whole total counts as used, 100.0, and without
    // a total the result is a plain 0. The uptime 90061.5 is 86400 + 3600 + 60 + 1.5, so one of
    // each unit with the half second dropped from the remainder.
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
        // The query includes an escaped space as well as ordinary pairs, so the route must be
        // matched on the path alone.
        auto with_query = http_get(server.port(), std::string(route) + "?verbose=1&x=%20");
        EXPECT_EQ(with_query.status, 200);
        EXPECT_EQ(with_query.body, plain.body);
    }
}

// An absent file is treated as an expected state: the client gets the route's own error text and
// nothing is written to the log. The next test covers the failures that do leave a line.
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
        // A new capture for each request ties the count of zero to that request alone.
        LogCapture log;
        auto answer = http_get(server.port(), c.target);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(log.lines().size(), 0u) << log.text();
    }
}

// The cause of a failure belongs in the log only. The client's body is compared whole, so a cause
// that slipped into it would fail here too.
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
        // Begun after the server is up, so that the count below is about the request and not about
        // starting the server.
        LogCapture log;
        auto answer = http_get(server.port(), c.target);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, std::string(R"({"detail":")") + c.detail + "\"}");
        auto lines = log.lines();
        // An ASSERT, because the lines below index lines[0], which must not be done on an empty
        // vector.
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_TRUE(lines[0].find(std::string(" - ERROR - ") + c.detail + ": ") != std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].find(c.logged_cause) != std::string::npos) << lines[0];
    }
}

namespace {

// The client gets this same body whether the file is absent or cannot be read; only the log tells
// the two apart.
const std::string kMissing = R"({"detail":"Error retrieving load average information"})";

// Takes the words as text, so trailing zeros such as the one in 0.10 must come through unchanged.
std::string loadavg_answer_of(const std::string& one, const std::string& five, const std::string& fifteen) {
    return R"({"load_avg_1m":")" + one + R"(","load_avg_5m":")" + five + R"(","load_avg_15m":")" + fifteen + "\"}";
}

// Truncates and rewrites an existing file in place, so it stays the same file to anyone holding it
// open. The temporary stream closes at the end of the statement, which puts the text in the file
// before the next request.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What the path names changes between requests; every answer after a change
// must come from what it names then.
struct Change {
    const char* what;
    // Run once, before the group of requests that must see its effect.
    std::function<void()> make;
    int status;
    std::string body;    // empty: the kernel's own figures, so any answer but the one before
    const char* logged;  // a part of the one log line each request writes, or null for none
};

void expect_each_change_answered(std::uint16_t port, const std::vector<Change>& changes) {
    // The fixed body of the previous change, or empty if that had none. When the kernel's live
    // figures are expected they cannot be known ahead, so the answer is only required to have the
    // right member and to differ from this, which catches a stale reply.
    std::string before;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        // Requests take the I/O threads in turn: each thread answers more than once.
        for (int i = 0; i < 4; ++i) {
            LogCapture log;
            auto answer = http_get(port, "/api/loadavg");
            EXPECT_EQ(answer.status, change.status);
            if (!change.body.empty()) {
                EXPECT_EQ(answer.body, change.body);
            } else {
                EXPECT_NE(answer.body.find("load_avg_15m"), std::string::npos) << answer.body;
                EXPECT_NE(answer.body, before);
            }
            auto lines = log.lines();
            if (!change.logged) {
                EXPECT_EQ(lines.size(), 0u) << log.text();
            } else {
                ASSERT_EQ(lines.size(), 1u) << log.text();
                EXPECT_NE(lines[0].find(" - ERROR - Error retrieving load average information: "), std::string::npos)
                    << lines[0];
                EXPECT_NE(lines[0].find(change.logged), std::string::npos) << lines[0];
            }
        }
        before = change.body;
    }
}

// The process id in the name keeps test processes running at the same time apart. Declare it
// before the server, so that the directory is removed only after the server has stopped.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("kernel_routes_test_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(kernel_routes, each_answer_comes_from_the_file_the_path_names_at_that_moment) {
    TempDir dir;
    const fs::path loadavg = dir.path / "loadavg";
    Sources sources = proc_fixture("normal");
    // Only the load average path is replaced. The file does not exist yet when the server starts;
    // the first change creates it.
    sources.loadavg = loadavg.string();
    TestServer server(make_routes(sources));
    expect_each_change_answered(
        server.port(),
        {
            {"a file", [&] { write_file(loadavg, "0.10 0.20 0.30 1/100 42\n"); }, 200,
             loadavg_answer_of("0.10", "0.20", "0.30"), nullptr},
            {"another file renamed over it",
             [&] {
                 // A rename puts a different file under the name, so a descriptor kept open would
                 // still read the old one. The next change rewrites that file in place with text
                 // of the same length, so neither its identity nor its size shows that anything
                 // changed.
                 write_file(dir.path / "next", "1.10 1.20 1.30 2/100 43\n");
                 fs::rename(dir.path / "next", loadavg);
             },
             200, loadavg_answer_of("1.10", "1.20", "1.30"), nullptr},
            {"the same file written again", [&] { write_file(loadavg, "2.10 2.20 2.30 3/100 44\n"); }, 200,
             loadavg_answer_of("2.10", "2.20", "2.30"), nullptr},
            {"removed", [&] { fs::remove(loadavg); }, 500, kMissing, nullptr},
            {"a directory in its place", [&] { fs::create_directory(loadavg); }, 500, kMissing, "Is a directory"},
            {"a new file again",
             [&] {
                 // The directory has to go first, since a file cannot be opened for writing under
                 // its name.
                 fs::remove(loadavg);
                 write_file(loadavg, "3.10 3.20 3.30 4/100 45\n");
             },
             200, loadavg_answer_of("3.10", "3.20", "3.30"), nullptr},
        });
}

// As container tools do: a file bind-mounted over /proc/loadavg, then
// remounted. Runs in a mount namespace of this test process's own (root).
TEST(kernel_routes, a_bind_mount_over_the_kernel_file_replaced_or_taken_away_between_requests) {
    // Must come before the server starts: threads created later inherit this thread's mount
    // namespace and so see the mounts made below.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a private mount namespace needs root and a process of one thread: "
                                         << std::strerror(errno);
    // Makes every mount private, so that nothing mounted or unmounted here propagates to the
    // namespace the process came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    TempDir dir;
    write_file(dir.path / "first", "4.10 4.20 4.30 5/100 46\n");
    write_file(dir.path / "second", "5.10 5.20 5.30 6/100 47\n");
    auto run = [](int result, const char* what) { ASSERT_EQ(result, 0) << what << ": " << std::strerror(errno); };
    auto bind = [&](const fs::path& file) {
        run(::mount(file.c_str(), kLoadavgPath, nullptr, MS_BIND, nullptr), "bind mount over /proc/loadavg");
    };
    // Lazily: the server's threads still hold what they read last.
    auto unbind = [&] { run(::umount2(kLoadavgPath, MNT_DETACH), "umount /proc/loadavg"); };

    TestServer server(make_routes(Sources{}));  // the machine's own paths
    // The changes depend on their order, each starting from the mounts the one before left.
    expect_each_change_answered(
        server.port(),
        {
            {"the kernel's file", [] {}, 200, "", nullptr},
            {"a file mounted over it", [&] { bind(dir.path / "first"); }, 200,
             loadavg_answer_of("4.10", "4.20", "4.30"), nullptr},
            {"another file mounted in its place",
             [&] {
                 // Unmounting first keeps a single mount on the path. A second bind would stack on
                 // the first, and later unmounting would uncover the old file instead of the
                 // kernel's.
                 unbind();
                 bind(dir.path / "second");
             },
             200, loadavg_answer_of("5.10", "5.20", "5.30"), nullptr},
            {"an empty /proc mounted over the kernel's",
             [&] {
                 unbind();
                 // The new tmpfs holds no loadavg, so this must answer like an absent file,
                 // without a log line. It also gives the next two changes a writable /proc in
                 // which to create a directory and then a file.
                 run(::mount("none", "/proc", "tmpfs", 0, nullptr), "mount tmpfs on /proc");
             },
             500, kMissing, nullptr},
            {"a directory in its place", [&] { fs::create_directory(kLoadavgPath); }, 500, kMissing, "Is a directory"},
            {"a file in its place",
             [&] {
                 fs::remove(kLoadavgPath);
                 write_file(kLoadavgPath, "6.10 6.20 6.30 7/100 48\n");
             },
             200, loadavg_answer_of("6.10", "6.20", "6.30"), nullptr},
            {"the kernel's own file again", [&] { run(::umount2("/proc", MNT_DETACH), "umount /proc"); }, 200, "", nullptr},
        });
}
