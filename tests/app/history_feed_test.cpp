// The history's feeding over simulated days: containers coming and going past
// the cap, and sources that fail for an hour.
#include "app/history_feed.hpp"
#include "statefiles/array.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/support/floors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The two clocks, moved by the test.
struct Clocks {
    std::chrono::steady_clock::time_point steady{100000s};
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1'800'000'000)};
    void pass(std::chrono::seconds by) {
        steady += by;
        wall += by;
    }
};

ContainerCollection running(const std::vector<int>& numbers, double cpu_seconds) {
    EngineFigures figures;
    for (int n : numbers) {
        const std::string id = "c" + std::to_string(n);
        figures.containers.push_back({.id = id, .name = "app-" + std::to_string(n), .cpu_seconds = cpu_seconds,
                                      .memory_usage_bytes = 1e6 * n});
    }
    return {.figures = std::move(figures)};
}

std::vector<std::optional<double>> minutes_of(const History& history, const std::string& series) {
    HistoryQuery query;
    query.range = HistoryRange::day;
    query.series = {series};
    auto answer = history.answer(query);
    EXPECT_EQ(answer.unknown_series, "");
    std::vector<std::optional<double>> out;
    if (!answer.unknown_series.empty()) return out;
    const auto parsed = boost::json::parse(answer.json);
    for (const auto& v : parsed.at("series").at(0).at("avg").as_array())
        out.push_back(v.is_null() ? std::optional<double>() : std::optional<double>(v.to_number<double>()));
    return out;
}

TEST(history_feed, a_thousand_containers_over_a_day_stay_within_the_cap_logged_once) {
    LogCapture log;
    Clocks clocks;
    auto history = std::make_shared<History>();
    HistoryFeed feed({.steady_clock = [&] { return clocks.steady; }, .wall_clock = [&] { return clocks.wall; }},
                     history);
    // A container every 1.44 minutes for a day, each running for two hours; a day after the
    // first ones stopped, one more.
    const std::size_t most_bytes = history->limits().max_series * (720 + 1440) * sizeof(float);
    for (int minute = 0; minute < 27 * 60; ++minute) {
        std::vector<int> alive;
        for (int n = 0; n < 1000; ++n)
            if (const int born = n * 144 / 100; minute >= born && minute < born + 120) alive.push_back(n);
        if (minute >= 26 * 60 + 10) alive.push_back(2000);
        history->record(clocks.steady, clocks.wall, SeriesPace::once_a_minute,
                        feed.container_readings(running(alive, minute * 0.5), clocks.steady));
        ASSERT_LE(history->series_count(), history->limits().max_series) << minute;
        ASSERT_LE(history->ring_bytes(), most_bytes) << minute;
        clocks.pass(60s);
    }
    // The first containers' series were dropped a day after their last reading; the last of the day found
    // the history full, and the one after the drops has its series.
    HistoryQuery whole_day;
    whole_day.range = HistoryRange::day;
    const auto answer = boost::json::parse(history->answer(whole_day).json);
    std::vector<std::string> names;
    for (const auto& series : answer.at("series").as_array()) names.emplace_back(series.at("name").as_string());
    EXPECT_EQ(std::ranges::count(names, std::string("container/app-0/memory_bytes")), 0);
    EXPECT_EQ(std::ranges::count(names, std::string("container/app-999/memory_bytes")), 0);
    EXPECT_EQ(std::ranges::count(names, std::string("container/app-2000/memory_bytes")), 1);
    // CPU: half a second a minute, as a percent of one core, from the second reading on.
    const auto cpu = minutes_of(*history, "container/app-2000/cpu_percent");
    ASSERT_GE(cpu.size(), 2u);
    EXPECT_NEAR(cpu[cpu.size() - 2].value_or(-1), 0.833, 0.01);
    std::size_t cap_lines = 0;
    for (const auto& line : log.lines()) cap_lines += line.find("most series") != std::string::npos;
    EXPECT_EQ(cap_lines, 1u) << log.text();
}

// The fixture's state files in a directory of the test's own, so that one can go away for an hour.
class failing_source : public ::testing::Test {
protected:
    fs::path dir_ = fs::temp_directory_path() / ("history_feed_" + std::to_string(::getpid()));
    void SetUp() override {
        fs::create_directories(dir_);
        fs::copy(fixture_path("arraymgr/array_30_disks"), dir_, fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(failing_source, leaves_gaps_for_its_hour_and_the_others_go_on) {
    Clocks clocks;
    Sources sources = proc_fixture("normal");
    sources.state_dir = dir_.string() + "/";
    auto history = std::make_shared<History>();
    auto interfaces = std::make_shared<InterfaceDirectory>(sources.net_class);
    HistoryFeed feed({sources.state_dir, sources.meminfo, sources.loadavg, interfaces,
                      std::make_shared<SensorReader>(sources.sensors), [&] { return clocks.steady; },
                      [&] { return clocks.wall; }},
                     history);
    bool docker_gone = false;
    int collections = 0;
    feed.ask_containers_with([&](auto done, const RunBlocking&) {
        ++collections;
        if (docker_gone)
            done(std::make_shared<ContainerCollection>(ContainerCollection{.failure = "no socket", .absent = true}));
        else
            done(std::make_shared<ContainerCollection>(running({1, 2}, collections * 3.0)));
    });
    Sampler sampler({network_sampler_source(sources.net_dev, interfaces), disks_sampler_source(sources.state_dir)},
                    [&] { return clocks.steady; },
                    [&](std::chrono::steady_clock::time_point at) { feed.after_sample(sampler, at); });
    const fs::path disks = dir_ / "disks.ini", away = dir_ / "disks.ini.away";
    for (int step = 0; step < 3 * 720; ++step) {
        // The second hour: no disks.ini and no Docker daemon.
        if (step == 720) {
            fs::rename(disks, away);
            docker_gone = true;
        }
        if (step == 2 * 720) {
            fs::rename(away, disks);
            docker_gone = false;
        }
        sampler.sample();
        clocks.pass(5s);
    }
    // Once a minute, never more.
    EXPECT_EQ(collections, 3 * 60);
    auto gaps_by_hour = [&](const std::string& series) {
        const auto minutes = minutes_of(*history, series);
        EXPECT_EQ(minutes.size(), 179u) << series;  // the unfinished last minute is not given
        std::vector<int> gaps(3);
        for (std::size_t m = 0; m < minutes.size(); ++m) gaps[m / 60] += !minutes[m];
        return gaps;
    };
    EXPECT_EQ(gaps_by_hour("disk/parity/temperature_celsius"), (std::vector<int>{0, 60, 0}));
    // Its first reading back has no rate yet; the minute still has its others.
    EXPECT_EQ(gaps_by_hour("disk/parity/reads_per_second"), (std::vector<int>{0, 60, 0}));
    EXPECT_EQ(gaps_by_hour("container/app-1/memory_bytes"), (std::vector<int>{0, 60, 0}));
    for (const char* other : {"cpu/percent", "memory/used_bytes", "load/1m", "share/appdata/used_percent",
                              "network/eth0/receive_bytes_per_second", "sensor/cpu_hottest/celsius"})
        EXPECT_EQ(gaps_by_hour(other)[1], 0) << other;
}

}  // namespace
