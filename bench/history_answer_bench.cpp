// What an /api/history answer costs to make, apart from the server: a day kept
// for the 30-disk array, the tests' interfaces and sensors and 50 containers,
// then the answers of the hour and the day, and their compression.
// Run: build/release/history_answer_bench (or build/test/bench/)
#include "app/history_feed.hpp"
#include "app/history_route.hpp"
#include "kernel/network.hpp"
#include "statefiles/array.hpp"
#include "http/gzip.hpp"

#include <benchmark/benchmark.h>

#include "tests/support/floors.hpp"
#include "tests/support/history_fill.hpp"
#include "tests/support/test_server.hpp"

namespace {

// The tests' /proc and /sys with the 30-disk array's state files, and a history of its own.
Sources array_sources() {
    Sources s = proc_fixture("normal");
    s.state_dir = FIXTURES_DIR "/arraymgr/array_30_disks/";
    return s;
}

const Sources& day_kept() {
    static const Sources sources = [] {
        Sources s = array_sources();
        nimbrel::testing::fill_history(s, 24, 50);
        return s;
    }();
    return sources;
}

void answer(benchmark::State& state, const char* query) {
    const History& history = *day_kept().history;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = get_history(history, query);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(answer, hour, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(answer, day, "range=24h")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(answer, page_left_open, "since=253402300798")->Unit(benchmark::kMicrosecond);

void compressed(benchmark::State& state, const char* query, int level) {
    const std::string text = get_history(*day_kept().history, query);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string zipped = gzip(text, level);
        bytes = zipped.size();
        benchmark::DoNotOptimize(zipped);
    }
    state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(compressed, hour_level_1, "", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressed, day_level_1, "range=24h", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressed, day_level_6, "range=24h", 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressed, day_level_4, "range=24h", 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressed, day_level_7, "range=24h", 7)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressed, day_level_8, "range=24h", 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressed, day_level_9, "range=24h", 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressed, hour_level_6, "", 6)->Unit(benchmark::kMillisecond);

// What the history adds to each 5 s sampling: reading the figures the sampler does not
// read itself (CPU, memory, load, shares, sensors, the disks' temperatures and sleep) and
// recording them all.
void feeding(benchmark::State& state) {
    Sources sources = array_sources();
    auto interfaces = std::make_shared<InterfaceDirectory>(sources.net_class);
    const auto state_files = std::make_shared<const StateFiles>(sources.state_dir);
    Sampler sampler({network_sampler_source(sources.net_dev, interfaces), disks_sampler_source(state_files)},
                    sources.sample_clock);
    sampler.sample();
    sampler.sample();
    auto steady = std::chrono::steady_clock::now();
    auto wall = std::chrono::system_clock::now();
    HistoryFeed feed({state_files, sources.meminfo, sources.loadavg, interfaces,
                      std::make_shared<SensorReader>(sources.sensors), [&] { return steady; }, [&] { return wall; }},
                     sources.history);
    for (auto _ : state) {
        sources.history->record(steady, wall, SeriesPace::every_step, feed.system_readings(sampler));
        steady += std::chrono::seconds(5);
        wall += std::chrono::seconds(5);
    }
    state.counters["series"] = static_cast<double>(sources.history->series_count());
}
BENCHMARK(feeding)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
