#pragma once

#include "app/routes.hpp"
#include "containers/tool/cache.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/test_server.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

// The fake docker program of tests/fixtures/bin, in a directory of its own,
// given to the service as DockerTool::program. What it does is read from files
// in that directory (the script's comment lists them), and it records each
// run there.
class FakeDocker {
public:
    FakeDocker();
    ~FakeDocker();
    FakeDocker(const FakeDocker&) = delete;
    FakeDocker& operator=(const FakeDocker&) = delete;

    // Writes one of the files that tell the fake what to do, e.g. "stats.out".
    void set(const std::string& file, const std::string& content) const;
    void remove(const std::string& file) const;
    std::string path(const std::string& file) const;

    // The fake program, and the tool that runs it with these limits (a tool
    // that names another program keeps it).
    std::string program() const;
    DockerTool tool(DockerTool limits = {}) const;

    // One line per run so far: "PID [arg1][arg2]...".
    std::vector<std::string> runs() const;
    std::size_t run_count() const { return runs().size(); }
    std::size_t run_count(const std::string& command) const;  // "stats" or "info"

private:
    std::filesystem::path directory() const { return dir_; }
    std::string dir_;
};

// Output for the fake to print, from tests/fixtures/docker/: stats_web.out
// (one container), stats_web_db.out (web and db), info_short.json (one
// container), info.json (five, with fields the summary leaves out).
std::string canned(const std::string& name);

// The records the container routes answer for web and db of that output.
inline const std::string kWebRecord =
    R"({"container_id":"4f2a9c1e07b3","name":"web","cpu_usage":"0.15%","memory_usage":"10.5MiB / 1.944GiB",)"
    R"("network_io":"1.2kB / 648B","block_io":"0B / 0B","pids":"3"})";
inline const std::string kDbRecord =
    R"({"container_id":"9b8e7d6c5a41","name":"db","cpu_usage":"2.04%","memory_usage":"215MiB / 1.944GiB",)"
    R"("network_io":"8.4MB / 3.1MB","block_io":"41MB / 12MB","pids":"27"})";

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
    FakeDocker docker;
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

