#pragma once

#include "app/routes.hpp"
#include "containers/cache.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/test_server.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

// The fake docker program of tests/fixtures/bin, found first on PATH. What it
// does is read from files in a directory of this test process (the script's
// comment lists them), and it records each run there.
class FakeDocker {
public:
    // The first one in a process puts the fake on PATH; construct it before any
    // server thread starts. Each one starts from an empty directory.
    FakeDocker();
    ~FakeDocker();
    FakeDocker(const FakeDocker&) = delete;
    FakeDocker& operator=(const FakeDocker&) = delete;

    // Writes one of the files that tell the fake what to do, e.g. "stats.out".
    void set(const std::string& file, const std::string& content) const;
    void remove(const std::string& file) const;
    std::string path(const std::string& file) const;

    // One line per run so far: "PID [arg1][arg2]...".
    std::vector<std::string> runs() const;
    std::size_t run_count() const { return runs().size(); }
    std::size_t run_count(const std::string& command) const;  // "stats" or "info"
};

// Clocks for the container cache that move only when the test says so.
class FakeClocks {
public:
    CacheClocks clocks();
    void advance(std::chrono::milliseconds both);          // both clocks run on together
    void advance_wall(std::chrono::milliseconds wall_only); // negative: the wall clock set back

private:
    std::atomic<std::int64_t> monotonic_ms_{0};
    std::atomic<std::int64_t> wall_ms_{0};
};

// A meminfo text for the memory route, in a file that lasts as long as the FakeDocker.
std::string write_meminfo(const FakeDocker& docker);

// The real server with every route, the container routes running the fake
// docker under the fake clocks.
struct DockerServer {
    explicit DockerServer(DockerTool tool = {});
    FakeDocker docker;  // first: PATH is set before the server's threads start
    FakeClocks clocks;
    TestServer server;
    std::uint16_t port() const { return server.port(); }
};

// What the stats command is asked for, as the fake records its arguments.
inline constexpr std::string_view kStatsArgs =
    "[stats][--no-stream][--format][\"{{.Container}},{{.Name}},{{.CPUPerc}},{{.MemUsage}},{{.NetIO}},{{.BlockIO}},{{.PIDs}}\"]";
inline constexpr std::string_view kInfoArgs = "[info][--format][{{json .}}]";

// The messages of the ERROR lines captured so far, a message that spans
// several lines joined back with LF.
std::vector<std::string> error_messages(const LogCapture& log);

// GETs every target at once, each over its own connection, and waits for all
// the answers (each bounded by `timeout_ms`).
std::vector<HttpResult> get_all_at_once(std::uint16_t port, const std::vector<std::string>& targets,
                                        int timeout_ms = 30000);

// Processes of this machine in the process group that are still running (not zombies).
std::size_t live_processes_in_group(pid_t group);

// This process's children, and those of them that are zombies.
struct Children {
    std::size_t all = 0;
    std::size_t zombies = 0;
};
Children children_of_this_process();

