/*
 * Runs the container routes against a scripted docker program and hand-moved clocks, and gives
 * tests the means to see what happened. A FakeDocker owns a temporary directory holding a link to
 * the script, its control files and its record of runs; DockerServer hands that program and the
 * FakeClocks to the real routes. The remaining helpers send requests in parallel, gather logged
 * errors and read /proc to find processes left behind.
 */
#include "tests/support/fake_docker.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <iterator>
#include <thread>

#include "tests/support/floors.hpp"

namespace fs = std::filesystem;

FakeDocker::FakeDocker() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string that then
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "fake-docker-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // The fake finds its directory by the path it was started as.
    fs::create_symlink(std::string(FIXTURES_DIR) + "/bin/docker", directory() / "docker");
}

FakeDocker::~FakeDocker() {
    // The error code overload does not throw on a failed removal, which would end the program if
    // it left a destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string FakeDocker::program() const {
    return (directory() / "docker").string();
}

DockerTool FakeDocker::tool(DockerTool limits) const {
    // Only the default program is swapped for the fake, so a test can name a missing or different
    // one and still use this method.
    if (limits.program == kDockerProgram) limits.program = program();
    return limits;
}

void FakeDocker::set(const std::string& file, const std::string& content) const {
    std::ofstream out(directory() / file, std::ios::binary);
    out << content;
}

void FakeDocker::remove(const std::string& file) const {
    fs::remove(directory() / file);
}

std::string FakeDocker::path(const std::string& file) const {
    return (directory() / file).string();
}

// Before the first run there is no record to open, and the result is simply empty.
std::vector<std::string> FakeDocker::runs() const {
    std::vector<std::string> lines;
    std::ifstream in(directory() / "runs");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t FakeDocker::run_count(const std::string& command) const {
    std::size_t count = 0;
    // The space before the bracket ties the match to the first argument, since later arguments
    // follow without a space: "12 [stats][--no-stream]" counts for stats only.
    for (const auto& line : runs())
        if (line.find(" [" + command + "]") != std::string::npos) ++count;
    return count;
}

CacheClocks FakeClocks::clocks() {
    // Far from either epoch, so that no difference is ever negative by accident.
    static const auto monotonic_start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    static const auto wall_start = LocalTime(std::chrono::sys_days(std::chrono::year(2030) / 10 / 27).time_since_epoch());
    // Both functions read this object's counters when called, so it must outlive whatever holds
    // them. The counters are atomic because server threads read them while the test moves them.
    return {[this] { return monotonic_start + std::chrono::milliseconds(monotonic_ms_.load()); },
            [this] { return wall_start + std::chrono::milliseconds(wall_ms_.load()); }};
}

void FakeClocks::advance(std::chrono::milliseconds both) {
    monotonic_ms_ += both.count();
    wall_ms_ += both.count();
}

void FakeClocks::advance_wall(std::chrono::milliseconds wall_only) {
    wall_ms_ += wall_only.count();
}

std::string canned(const std::string& name) {
    std::ifstream in(std::string(FIXTURES_DIR) + "/docker/" + name, std::ios::binary);
    // A misspelt name fails here instead of passing for empty docker output.
    if (!in) throw std::runtime_error("no canned docker output " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_meminfo(const FakeDocker& docker) {
    docker.set("meminfo",
               "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nMemAvailable:    6000000 kB\n"
               "Buffers:          100000 kB\nCached:          2000000 kB\n");
    return docker.path("meminfo");
}

namespace {

Sources docker_sources(const FakeDocker& docker, FakeClocks& clocks, DockerTool tool) {
    Sources sources;
    sources.meminfo = write_meminfo(docker);
    sources.docker = docker.tool(std::move(tool));
    sources.docker_clocks = clocks.clocks();
    return sources;
}

}  // namespace

// Members are built in declaration order, so docker and clocks exist before the routes that use
// them, and are destroyed after the server.
DockerServer::DockerServer(DockerTool tool) : server(make_routes(docker_sources(docker, clocks, std::move(tool)))) {}

std::vector<std::string> error_messages(const LogCapture& log) {
    std::vector<std::string> messages;
    bool in_error = false;
    for (const auto& line : log.lines()) {
        // Each message's first line: "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - text".
        bool first_line = line.size() > 26 && line[4] == '-' && line[10] == ' ' && line[19] == ',' &&
                          line.compare(23, 3, " - ") == 0;
        if (first_line) {
            // The timestamp takes 23 characters and " - " three more, so the level starts at 26;
            // "ERROR - " is 8 long, which puts the text at 34. A first line of another level
            // clears the flag, so its continuation lines are not added to an earlier error.
            in_error = line.compare(26, 8, "ERROR - ") == 0;
            if (in_error) messages.push_back(line.substr(34));
        } else if (in_error) {
            messages.back() += "\n" + line;
        }
    }
    return messages;
}

std::vector<HttpResult> get_all_at_once(std::uint16_t port, const std::vector<std::string>& targets, int timeout_ms) {
    // Sized before the threads start: each one writes its own element, so no lock is needed and
    // nothing moves under them.
    std::vector<HttpResult> results(targets.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < targets.size(); ++i)
        clients.emplace_back([&, i] {
            results[i] = parse_answer(raw_exchange(
                port, "GET " + targets[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", timeout_ms));
        });
    for (auto& client : clients) client.join();
    return results;
}

namespace {

// The whole of a /proc stat file, or "" if it cannot be read. Plain read(2):
// an ifstream throws from underflow when the process is gone by then.
std::string read_proc_stat(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[1024];
    // One read is enough, as the fields wanted here stand near the start of the file.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Calls `each(state, ppid, pgrp)` for every process whose stat can be read.
template <typename Each>
void for_each_process(Each each) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        // Only directories named by digits alone are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read (ESRCH): skip it.
        std::string text = read_proc_stat(entry.path() / "stat");
        // The process name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last one. "12 (a) b) S 1 12" leaves "S 1 12": state, parent
        // and group.
        auto after_name = text.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(text.substr(after_name + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (fields >> state >> ppid >> pgrp) each(state, ppid, pgrp);
    }
}

}  // namespace

std::size_t live_processes_in_group(pid_t group) {
    std::size_t count = 0;
    for_each_process([&](char state, long, long pgrp) {
        // Z is a zombie and X a dead process; neither is still running.
        if (pgrp == group && state != 'Z' && state != 'X') ++count;
    });
    return count;
}

Children children_of_this_process() {
    Children children;
    const long self = ::getpid();
    // A zombie child is counted in both numbers, because it stays a child until it is waited for.
    for_each_process([&](char state, long ppid, long) {
        if (ppid != self) return;
        ++children.all;
        if (state == 'Z') ++children.zombies;
    });
    return children;
}

