// Against a real Docker daemon of the test's own: the container metrics match
// what the docker tool shows, counters rise, a stopped container leaves; and
// the JSON container routes with the real docker tool behind them.
#include "containers/figures_source.hpp"
#include "tests/support/fake_docker.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/private_dockerd.hpp"
#include "tests/support/scrape.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <stdlib.h>

#include <cmath>
#include <algorithm>
#include <map>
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

// The docker tool prints 3 or 4 significant digits; the figures also move a
// little between its read and ours.
void expect_near_shown(double ours, const std::string& shown, const std::string& what) {
    const double theirs = bytes_of(shown);
    EXPECT_NEAR(ours, theirs, std::max(theirs * 0.01, 16 * 1024.0)) << what << ": docker shows " << shown;
}

// The memory figure moves (the page cache of an idle container grows and
// shrinks between reads): ours is to lie between the docker tool's reads just
// before and just after it, give or take what it rounds away.
void expect_between_shown(double ours, const std::string& before, const std::string& after, const std::string& what) {
    const double low = std::min(bytes_of(before), bytes_of(after));
    const double high = std::max(bytes_of(before), bytes_of(after));
    const double slack = std::max(high * 0.01, 16 * 1024.0);
    EXPECT_GE(ours, low - slack) << what << ": docker shows " << before << ", then " << after;
    EXPECT_LE(ours, high + slack) << what << ": docker shows " << before << ", then " << after;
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

}  // namespace

TEST(docker_daemon, container_metrics_match_the_docker_tool_and_follow_the_containers) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    run_container(daemon, {"--name", "burn", "--memory", "64m", PrivateDockerd::kImage, "sh", "-c", "yes > /dev/null"});
    run_container(daemon, {"--name", "idle", PrivateDockerd::kImage, "sleep", "100000"});
    FakeClocks clocks;
    TestServer server(make_routes(sources_for(daemon, &clocks)));

    const std::vector<std::string> stats = {
        "stats", "--no-stream", "--format", "{{.Name}},{{.ID}},{{.MemUsage}},{{.NetIO}},{{.BlockIO}},{{.PIDs}}"};
    auto shown = daemon.docker(stats);
    ASSERT_EQ(shown.status, 0) << shown.err;
    const Scrape first = read_scrape(http_get(server.port(), "/metrics").body);
    auto shown_after = daemon.docker(stats);
    ASSERT_EQ(shown_after.status, 0) << shown_after.err;
    ASSERT_EQ(first.at("nimbrel_source_up{source=\"docker\"}"), 1);
    std::map<std::string, std::string> memory_after;  // by name
    for (const auto& line : split(shown_after.out, '\n'))
        if (auto fields = split(line, ','); fields.size() == 6) memory_after[fields[0]] = pair_of(fields[2]).first;

    std::size_t lines = 0;
    for (const auto& line : split(shown.out, '\n')) {
        auto fields = split(line, ',');
        ASSERT_EQ(fields.size(), 6u) << line;
        ++lines;
        const std::string labels = "{name=\"" + fields[0] + "\",id=\"" + fields[1] + "\"}";
        SCOPED_TRACE(labels);
        auto [memory, limit] = pair_of(fields[2]);
        ASSERT_TRUE(memory_after.contains(fields[0])) << shown_after.out;
        expect_between_shown(first.at("nimbrel_container_memory_usage_bytes" + labels), memory,
                             memory_after.at(fields[0]), "memory");
        expect_near_shown(first.at("nimbrel_container_memory_limit_bytes" + labels), limit, "limit");
        auto [received, sent] = pair_of(fields[3]);
        expect_near_shown(first.at("nimbrel_container_network_receive_bytes_total" + labels), received, "received");
        expect_near_shown(first.at("nimbrel_container_network_transmit_bytes_total" + labels), sent, "sent");
        auto [read, written] = pair_of(fields[4]);
        expect_near_shown(first.at("nimbrel_container_block_read_bytes_total" + labels), read, "read");
        expect_near_shown(first.at("nimbrel_container_block_write_bytes_total" + labels), written, "written");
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

    // A stopped container leaves the list.
    ASSERT_EQ(daemon.docker({"stop", "--time", "0", "idle"}).status, 0);
    clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
    const Scrape third = read_scrape(http_get(server.port(), "/metrics").body);
    for (const auto& [series, value] : third.series)
        EXPECT_EQ(series.find("name=\"idle\""), std::string::npos) << series;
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
