// Against a real Docker daemon of the test's own: the container metrics match
// what the docker tool shows, counters rise, a stopped container leaves; and
// the JSON container routes with the real docker tool behind them.
#include "containers/engine/event_watch.hpp"
#include "containers/engine/figures_source.hpp"
#include "tests/support/fake_docker.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/private_dockerd.hpp"
#include "tests/support/scrape.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// "316KiB" (binary units) or "1.2kB" (decimal units) as bytes.
double bytes_of(const std::string& text) {
    std::size_t end = 0;
    const double number = std::stod(text, &end);
    const std::string unit = text.substr(end);
    static const std::map<std::string, double> units = {
        {"B", 1},         {"kB", 1e3},           {"MB", 1e6},           {"GB", 1e9},
        {"KiB", 1024.0},  {"MiB", 1024.0 * 1024}, {"GiB", 1024.0 * 1024 * 1024}};
    return number * units.at(unit);
}

// "a / b" as its two parts.
std::pair<std::string, std::string> pair_of(const std::string& text) {
    auto slash = text.find(" / ");
    return {text.substr(0, slash), text.substr(slash + 3)};
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// The docker tool prints 3 or 4 significant digits, and the figures move
// between its reads and ours (an idle container's memory by hundreds of KiB
// under load): ours lies between what it showed before and after, give or take
// its rounding.
void expect_near_shown(double ours, const std::string& before, const std::string& after, const std::string& what) {
    const double low = std::min(bytes_of(before), bytes_of(after)), high = std::max(bytes_of(before), bytes_of(after));
    const double tolerance = std::max(high * 0.01, 16 * 1024.0);
    EXPECT_GE(ours, low - tolerance) << what << ": docker shows " << before << ", then " << after;
    EXPECT_LE(ours, high + tolerance) << what << ": docker shows " << before << ", then " << after;
}

void run_container(const PrivateDockerd& daemon, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"run", "-d", "--network", "none"};
    command.insert(command.end(), args.begin(), args.end());
    auto result = daemon.docker(command);
    ASSERT_EQ(result.status, 0) << result.err;
}

// The collection's clock is `clocks`' monotonic one when the test moves it.
Sources sources_for(const PrivateDockerd& daemon, FakeClocks* clocks = nullptr) {
    Sources sources = proc_fixture("normal");
    sources.state_dir = fixture_path("arraymgr/realistic");
    sources.docker_api = {daemon.socket_path(), {}};
    if (clocks) sources.docker_api_clock = clocks->clocks().monotonic;
    return sources;
}

// A container's labels, "{name=\"web\",id=\"4f2a9c1e07b3\"}".
std::string labels_of(const PrivateDockerd& daemon, const std::string& name) {
    const std::string id = split(daemon.docker({"inspect", "--format", "{{.Id}}", name}).out, '\n').at(0);
    return "{name=\"" + name + "\",id=\"" + id.substr(0, 12) + "\"}";
}

// `labels` with one more label, "{name=\"web\",id=\"...\",state=\"exited\"}".
std::string with(const std::string& labels, const std::string& label, const std::string& value) {
    return labels.substr(0, labels.size() - 1) + "," + label + "=\"" + value + "\"}";
}

std::string state_series(const std::string& labels, const std::string& state) {
    return "nimbrel_container_state" + with(labels, "state", state);
}

std::string health_series(const std::string& labels, const std::string& health) {
    return "nimbrel_container_health" + with(labels, "health", health);
}

}  // namespace

TEST(docker_daemon, container_metrics_match_the_docker_tool_and_follow_the_containers) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    run_container(daemon, {"--name", "burn", "--memory", "64m", PrivateDockerd::kImage, "sh", "-c", "yes > /dev/null"});
    run_container(daemon, {"--name", "idle", PrivateDockerd::kImage, "sleep", "100000"});
    FakeClocks clocks;
    TestServer server(make_routes(sources_for(daemon, &clocks)));

    auto show = [&] {
        auto shown = daemon.docker(
            {"stats", "--no-stream", "--format", "{{.Name}},{{.ID}},{{.MemUsage}},{{.NetIO}},{{.BlockIO}},{{.PIDs}}"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        std::map<std::string, std::vector<std::string>> lines;
        for (const auto& line : split(shown.out, '\n')) {
            auto fields = split(line, ',');
            EXPECT_EQ(fields.size(), 6u) << line;
            if (fields.size() == 6) lines[fields[0]] = fields;
        }
        return lines;
    };
    // A container just started frees what its start took for a while (hundreds of KiB
    // under load): compare once the tool shows the same memory twice running.
    auto memory_of = [](const std::map<std::string, std::vector<std::string>>& shown) {
        std::map<std::string, std::string> memory;
        for (const auto& entry : shown) memory[entry.first] = entry.second.at(2);
        return memory;
    };
    auto before = show();
    for (int settling = 0; settling < 4; ++settling) {
        auto again = show();
        const bool settled = memory_of(again) == memory_of(before);
        before = std::move(again);
        if (settled) break;
    }
    // The history's first sampling may have collected as the service started: this scrape's is fresh.
    clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
    const Scrape first = read_scrape(http_get(server.port(), "/metrics").body);
    const auto after = show();
    ASSERT_EQ(first.at("nimbrel_source_up{source=\"docker\"}"), 1);

    std::size_t lines = 0;
    for (const auto& entry : before) {
        // Named, not bound: clang 14 lets no lambda capture a structured binding.
        const std::string& name = entry.first;
        const std::vector<std::string>& fields = entry.second;
        ASSERT_TRUE(after.count(name)) << name;
        const auto& later = after.at(name);
        ++lines;
        const std::string labels = "{name=\"" + fields[0] + "\",id=\"" + fields[1] + "\"}";
        SCOPED_TRACE(labels);
        auto near = [&](const std::string& family, std::size_t field, bool second, const char* what) {
            auto pick = [&](const std::vector<std::string>& f) {
                auto parts = pair_of(f[field]);
                return second ? parts.second : parts.first;
            };
            expect_near_shown(first.at(family + labels), pick(fields), pick(later), what);
        };
        near("nimbrel_container_memory_usage_bytes", 2, false, "memory");
        near("nimbrel_container_memory_limit_bytes", 2, true, "limit");
        near("nimbrel_container_network_receive_bytes_total", 3, false, "received");
        near("nimbrel_container_network_transmit_bytes_total", 3, true, "sent");
        near("nimbrel_container_block_read_bytes_total", 4, false, "read");
        near("nimbrel_container_block_write_bytes_total", 4, true, "written");
        EXPECT_EQ(first.at("nimbrel_container_pids" + labels), std::stod(fields[5]));
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(first.at("nimbrel_docker_containers{state=\"running\"}"), 2);
    EXPECT_TRUE(first.has("nimbrel_docker_info{storage_driver=\"vfs\",server_version=\"" +
                          split(daemon.docker({"version", "--format", "{{.Server.Version}}"}).out, '\n').at(0) +
                          "\"}"));
    const std::string burn_id = split(daemon.docker({"inspect", "--format", "{{.Id}}", "burn"}).out, '\n').at(0);
    const std::string burn = "{name=\"burn\",id=\"" + burn_id.substr(0, 12) + "\"}";
    EXPECT_EQ(first.at("nimbrel_container_memory_limit_bytes" + burn), 64 * 1024 * 1024);

    // The next collection, a second later: the busy container's CPU time has risen.
    std::this_thread::sleep_for(1s);
    clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
    const Scrape second = read_scrape(http_get(server.port(), "/metrics").body);
    std::cout << "burn's CPU time: " << first.at("nimbrel_container_cpu_seconds_total" + burn) << " s, then "
              << second.at("nimbrel_container_cpu_seconds_total" + burn) << " s a second later\n";
    EXPECT_GT(second.at("nimbrel_container_cpu_seconds_total" + burn),
              first.at("nimbrel_container_cpu_seconds_total" + burn) + 0.5);

    // A stopped container has no resource figures, and its state says so.
    ASSERT_EQ(daemon.docker({"stop", "--time", "0", "idle"}).status, 0);
    clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
    const Scrape third = read_scrape(http_get(server.port(), "/metrics").body);
    const std::set<std::string> stopped_families = {
        "nimbrel_container_state",       "nimbrel_container_info",        "nimbrel_container_restarts_total",
        "nimbrel_container_oom_killed",  "nimbrel_container_exit_code",   "nimbrel_container_started_seconds"};
    for (const auto& [series, value] : third.series) {
        if (series.find("name=\"idle\"") == std::string::npos) continue;
        EXPECT_TRUE(stopped_families.count(series.substr(0, series.find('{')))) << series;
    }
    EXPECT_TRUE(third.has("nimbrel_container_pids" + burn));
    EXPECT_EQ(third.at("nimbrel_docker_containers{state=\"running\"}"), 1);
    EXPECT_EQ(third.at("nimbrel_docker_containers{state=\"stopped\"}"), 1);
}

TEST(docker_daemon, the_json_container_routes_answer_from_the_real_docker_tool) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    run_container(daemon, {"--name", "web", PrivateDockerd::kImage, "sleep", "100000"});
    // The docker tool the routes run inherits this; set before the server's threads start.
    ::setenv("DOCKER_HOST", daemon.docker_host().c_str(), 1);
    TestServer server(make_routes(sources_for(daemon)));

    auto containers = http_get(server.port(), "/api/docker/containers");
    ASSERT_EQ(containers.status, 200) << containers.body;
    const auto records = boost::json::parse(containers.body).as_array();
    ASSERT_EQ(records.size(), 1u);
    const auto& web = records[0].as_object();
    EXPECT_EQ(web.at("name"), "web");
    EXPECT_EQ(web.at("container_id").as_string().size(), 12u);
    EXPECT_NE(std::string(web.at("memory_usage").as_string()).find(" / "), std::string::npos);
    EXPECT_EQ(web.at("pids"), "1");
    EXPECT_EQ(http_get(server.port(), "/api/docker/container/web").status, 200);
    EXPECT_EQ(http_get(server.port(), "/api/docker/container/nope").status, 404);

    auto info = http_get(server.port(), "/api/docker/info");
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(boost::json::parse(info.body),
              boost::json::parse(R"({"containers":{"total":1,"running":1,"paused":0,"stopped":0},"images":1,)"
                                 R"("storage_driver":"vfs"})"));
}

// Debian's docker tool (20.10) tells of a daemon it cannot reach inside its
// answer, with status 0 and nothing on its error stream: the summary is a 500,
// not a daemon of no containers.
TEST(docker_daemon, the_daemon_summary_of_a_stopped_or_refusing_daemon_is_an_error) {
    const std::string debian_docker = "/usr/bin/docker";
    ASSERT_EQ(::access(debian_docker.c_str(), X_OK), 0) << debian_docker << " is missing (Debian package docker.io)";
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    ::setenv("DOCKER_HOST", daemon.docker_host().c_str(), 1);
    Sources sources = sources_for(daemon);
    sources.docker.program = debian_docker;
    const std::string unreachable = "Error executing docker info: Cannot connect to the Docker daemon at " +
                                    daemon.docker_host() + ". Is the docker daemon running?";
    auto ask = [&](const char* when) {
        SCOPED_TRACE(when);
        TestServer server(make_routes(sources));  // a cache of its own: nothing stored from before
        LogCapture log;
        auto info = http_get(server.port(), "/api/docker/info");
        std::cout << "/api/docker/info, " << when << ": " << info.status << " " << info.body << "\n";
        return std::pair(info, error_messages(log));
    };
    auto [running, running_log] = ask("the daemon running");
    EXPECT_EQ(running.status, 200) << running.body;
    EXPECT_TRUE(running_log.empty());

    ASSERT_EQ(daemon.halt(), "");
    auto [stopped, stopped_log] = ask("the daemon stopped");
    EXPECT_EQ(stopped.status, 500);
    EXPECT_EQ(stopped.body, R"({"detail":"Error retrieving Docker info"})");
    EXPECT_EQ(stopped_log, std::vector<std::string>{unreachable});

    // A socket file that refuses connections, as a daemon that died leaves it.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        daemon.socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto [refusing, refusing_log] = ask("the socket refusing");
    EXPECT_EQ(refusing.status, 500);
    EXPECT_EQ(refusing.body, R"({"detail":"Error retrieving Docker info"})");
    EXPECT_EQ(refusing_log, std::vector<std::string>{unreachable});
    ::unlink(daemon.socket_path().c_str());
}

// Health, restarts, exit codes and out-of-memory kills of real containers; then
// the daemon stopped, refusing, back on the same socket, and gone.
TEST(docker_daemon, container_states_and_ends_and_a_daemon_that_goes_and_comes_back) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    const std::string& image = PrivateDockerd::kImage;
    run_container(daemon, {"--name", "loop", "--restart", "always", image, "sh", "-c", "sleep 1; exit 3"});
    run_container(daemon, {"--name", "fails", image, "sh", "-c", "exit 3"});
    // Doubles a string until the memory limit kills it (no swap beyond the limit).
    run_container(daemon, {"--name", "hog", "--memory", "16m", "--memory-swap", "16m", image, "sh", "-c",
                           "a=x; while true; do a=$a$a; done"});
    run_container(daemon, {"--name", "plain", image, "sleep", "100000"});
    LogCapture log;
    FakeClocks clocks;
    Sources sources = sources_for(daemon, &clocks);
    // The running containers' files are opened at each read, so that what is open tells what the
    // collections and the event stream left open.
    sources.docker_kernel = cgroup_reader({}, false);
    TestServer server(make_routes(sources));
    auto scrape = [&] {
        clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
        return read_scrape(http_get(server.port(), "/metrics").body);
    };
    // Last, just before the first scrape: its check fails five times, a second apart, before it is unhealthy.
    run_container(daemon, {"--name", "sick", "--health-cmd", "false", "--health-interval", "1s", "--health-retries",
                           "5", image, "sleep", "100000"});
    const std::string sick = labels_of(daemon, "sick"), loop = labels_of(daemon, "loop"),
                      fails = labels_of(daemon, "fails"), hog = labels_of(daemon, "hog"),
                      plain = labels_of(daemon, "plain");

    const Scrape first = scrape();
    EXPECT_EQ(first.at(health_series(sick, "starting")), 1);
    EXPECT_EQ(first.at(state_series(sick, "running")), 1);
    for (const char* health : {"starting", "healthy", "unhealthy"}) EXPECT_FALSE(first.has(health_series(plain, health)));
    const double first_restarts = first.at("nimbrel_container_restarts_total" + loop);
    EXPECT_TRUE(first.has("nimbrel_container_started_seconds" + plain));
    EXPECT_NEAR(first.at("nimbrel_container_started_seconds" + plain),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 120);

    // What takes the daemon a few seconds: the health check failing twice, the loop's restarts, the kill.
    std::optional<Scrape> later;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(500ms);
        later = scrape();
        if (later->has(health_series(sick, "unhealthy")) && later->at(health_series(sick, "unhealthy")) == 1 &&
            later->at("nimbrel_container_restarts_total" + loop) >= first_restarts + 2 &&
            later->has(state_series(hog, "exited")) && later->at(state_series(hog, "exited")) == 1)
            break;
    }
    const Scrape& now = *later;
    std::cout << "A sample of the container families from the daemon:\n" << std::setprecision(15);
    for (const auto& [series, value] : now.series)
        if (series.starts_with("nimbrel_container_") && (series.find("name=\"sick\"") != std::string::npos ||
                                                         series.find("name=\"loop\"") != std::string::npos ||
                                                         series.find("name=\"hog\"") != std::string::npos) &&
            (series.find("state=") == std::string::npos || value == 1) &&
            (series.find("health=") == std::string::npos || value == 1))
            std::cout << "  " << series << " " << value << "\n";
    EXPECT_EQ(now.at(health_series(sick, "unhealthy")), 1);
    EXPECT_EQ(now.at(health_series(sick, "starting")), 0);
    EXPECT_GE(now.at("nimbrel_container_restarts_total" + loop), first_restarts + 2);
    EXPECT_EQ(now.at(state_series(fails, "exited")), 1);
    EXPECT_EQ(now.at("nimbrel_container_exit_code" + fails), 3);
    EXPECT_EQ(now.at("nimbrel_container_oom_killed" + fails), 0);
    EXPECT_FALSE(now.has("nimbrel_container_cpu_seconds_total" + fails));
    EXPECT_EQ(now.at(state_series(hog, "exited")), 1);
    EXPECT_EQ(now.at("nimbrel_container_oom_killed" + hog), 1)
        << "the container was not killed for memory: this machine's cgroups do not enforce a memory limit";
    EXPECT_EQ(now.at("nimbrel_container_exit_code" + hog), 137);
    EXPECT_EQ(now.at("nimbrel_container_info" + with(plain, "image", image)), 1);

    ASSERT_EQ(daemon.docker({"stop", "--time", "0", "plain"}).status, 0);
    const Scrape stopped = scrape();
    EXPECT_EQ(stopped.at(state_series(plain, "exited")), 1);
    EXPECT_EQ(stopped.at(state_series(plain, "running")), 0);
    EXPECT_FALSE(stopped.has("nimbrel_container_pids" + plain));
    EXPECT_EQ(stopped.at("nimbrel_source_up{source=\"docker\"}"), 1);

    // The daemon stops, and takes its socket with it: no docker series, no alarm.
    const std::size_t descriptors = settled_descriptor_count();
    const long threads = status_field("Threads");
    ASSERT_EQ(daemon.halt(), "");
    auto no_docker = [](const Scrape& s) {
        for (const auto& [series, value] : s.series) {
            EXPECT_FALSE(series.starts_with("nimbrel_container_")) << series;
            EXPECT_EQ(series.find("source=\"docker\""), std::string::npos) << series;
        }
        EXPECT_TRUE(s.has("nimbrel_disk_ok{disk=\"disk1\"}"));
        EXPECT_EQ(s.at("nimbrel_source_up{source=\"disks\"}"), 1);
    };
    no_docker(scrape());
    // What a daemon that died leaves: its socket's file, refusing connections. The source is down.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        daemon.socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const Scrape refused = scrape();
    EXPECT_EQ(refused.at("nimbrel_source_up{source=\"docker\"}"), 0);
    EXPECT_FALSE(refused.has(state_series(plain, "exited")));
    EXPECT_TRUE(refused.has("nimbrel_disk_ok{disk=\"disk1\"}"));

    // Started again on the same socket: the very next scrape has the containers again.
    ASSERT_EQ(daemon.start_again(), "");
    const Scrape back = scrape();
    EXPECT_EQ(back.at("nimbrel_source_up{source=\"docker\"}"), 1);
    EXPECT_TRUE(back.has(state_series(plain, "exited")));
    EXPECT_TRUE(back.has("nimbrel_container_restarts_total" + loop));
    EXPECT_EQ(settled_descriptor_count(), descriptors);
    EXPECT_EQ(status_field("Threads"), threads);

    // Gone for good (Docker removed): no docker series again.
    ASSERT_EQ(daemon.halt(), "");
    no_docker(scrape());
    EXPECT_EQ(settled_descriptor_count(), descriptors - 1);  // the event stream's connection went with it
    EXPECT_EQ(status_field("Threads"), threads);
    const std::vector<std::string> expected = {
        "Metrics source docker is off: there is no Docker daemon's socket at " + daemon.socket_path(),
        "Metrics source docker is failing: the Docker daemon at " + daemon.socket_path() +
            " could not be asked GET /containers/json?all=true: Connection refused",
        "Metrics source docker has recovered",
        "Metrics source docker is off: there is no Docker daemon's socket at " + daemon.socket_path(),
    };
    EXPECT_EQ(error_messages(log), expected);
}

// The recorded inspections against the real daemon's event stream: each change
// right at the next collection, and only the changed container inspected.
TEST(docker_daemon, events_bring_each_change_to_the_next_collection_and_no_other_inspection) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    const std::string& image = PrivateDockerd::kImage;
    run_container(daemon, {"--name", "idle", image, "sleep", "100000"});
    run_container(daemon, {"--name", "old", image, "sleep", "100000"});
    ContainerRecords records;
    ResourceReading reading(cgroup_reader());
    EventWatch watch({daemon.socket_path(), {}}, records);
    watch.start_or_retry();
    for (int i = 0; i < 200 && !records.watching(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(records.watching());
    auto collect = [&] { return collect_engine_figures({daemon.socket_path(), {}}, records, reading); };
    auto status_of = [](const EngineFigures& f, const std::string& name) -> std::optional<ContainerStatus> {
        for (const auto& s : f.statuses)
            if (s.name == name) return s;
        return std::nullopt;
    };
    // Events arrive a moment after the command that caused them returns.
    auto settle = [] { std::this_thread::sleep_for(300ms); };
    EXPECT_EQ(collect().inspected, 2u);
    EXPECT_EQ(collect().inspected, 0u);

    // Started after the watch began; then one killed for memory; one renamed; one removed.
    run_container(daemon, {"--name", "hog", "--memory", "16m", "--memory-swap", "16m", image, "sh", "-c",
                           "sleep 1; a=x; while true; do a=$a$a; done"});
    settle();
    const EngineFigures started = collect();
    EXPECT_EQ(started.inspected, 1u);
    ASSERT_TRUE(status_of(started, "hog"));
    EXPECT_EQ(status_of(started, "hog")->state, "running");
    EXPECT_GT(status_of(started, "hog")->pid, 0);
    for (int i = 0; i < 100 && daemon.docker({"inspect", "--format", "{{.State.Status}}", "hog"}).out != "exited\n"; ++i)
        std::this_thread::sleep_for(100ms);
    settle();
    const EngineFigures killed = collect();
    EXPECT_EQ(killed.inspected, 1u);
    EXPECT_EQ(status_of(killed, "hog")->state, "exited");
    EXPECT_TRUE(status_of(killed, "hog")->oom_killed);
    EXPECT_EQ(status_of(killed, "hog")->exit_code, 137);

    ASSERT_EQ(daemon.docker({"rename", "old", "new"}).status, 0);
    ASSERT_EQ(daemon.docker({"rm", "-f", "hog"}).status, 0);
    settle();
    const EngineFigures renamed = collect();
    EXPECT_LE(renamed.inspected, 1u);  // the renamed one; the removed one is only dropped
    EXPECT_TRUE(status_of(renamed, "new"));
    EXPECT_FALSE(status_of(renamed, "old"));
    EXPECT_FALSE(status_of(renamed, "hog"));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(renamed.containers.size(), 2u);  // both running ones' figures
    EXPECT_EQ(collect().inspected, 0u);
}

// Where the cgroups are not visible (an image run without them), the figures
// come from the daemon's stats, as before, and the log says so once.
TEST(docker_daemon, with_the_cgroups_hidden_the_figures_come_from_the_daemons_stats_said_once) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    run_container(daemon, {"--name", "idle", PrivateDockerd::kImage, "sleep", "100000"});
    LogCapture log;
    FakeClocks clocks;
    Sources sources = sources_for(daemon, &clocks);
    const std::string hidden = std::string(::testing::TempDir()) + "no-cgroups-here";
    sources.docker_kernel = cgroup_reader({hidden, "/proc"});
    TestServer server(make_routes(sources));
    const std::string idle = labels_of(daemon, "idle");
    for (int i = 0; i < 3; ++i) {
        clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
        const Scrape scrape = read_scrape(http_get(server.port(), "/metrics").body);
        EXPECT_EQ(scrape.at("nimbrel_source_up{source=\"docker\"}"), 1);
        EXPECT_EQ(scrape.at("nimbrel_container_pids" + idle), 1);
        EXPECT_GT(scrape.at("nimbrel_container_memory_usage_bytes" + idle), 0);
    }
    std::size_t said = 0;
    for (const auto& line : log.lines())
        said += line.find("WARNING - Container figures are read from the Docker daemon's stats, at a cost to the "
                          "daemon: ") != std::string::npos &&
                line.find(hidden) != std::string::npos;
    EXPECT_EQ(said, 1u) << log.text();
}
