// Reading state files of growing size, and answering /api/disks.
// Run: build/ini_scanner_bench  (per_MiB, the time per MiB, should stay flat across sizes)
#include "app/app_info.hpp"
#include "app/routes.hpp"
#include "core/log.hpp"
#include "http/dispatch.hpp"
#include "http/server.hpp"
#include "statefiles/handlers.hpp"
#include "statefiles/ini_scanner.hpp"
#include "tests/support/http_client.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string disk_section(std::size_t i) {
    const std::string n = std::to_string(i);
    return "[\"disk" + n + "\"]\nidx=\"" + n + "\"\nname=\"disk" + n +
           "\"\ndevice=\"sdc\"\nid=\"WDC_WD80EFAX-68KNBN0_VAG2ZP7M\"\nstatus=\"DISK_OK\"\n"
           "size=\"7814026532\"\nfsStatus=\"Mounted\"\nfsFree=\"2130398948\"\nfsUsed=\"5681540672\"\n"
           "temp=\"36\"\nnumReads=\"1893312\"\nnumWrites=\"40591\"\nnumErrors=\"0\"\n";
}

// Disk sections up to `bytes`; with `complete` false the file ends in a section
// of a hundred lines whose last line has no line end.
std::string state_file(std::size_t bytes, bool complete) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += disk_section(i);
    if (!complete) {
        text += "[\"tail\"]\n";
        for (int i = 0; i < 99; ++i) text += "line" + std::to_string(i) + "=\"x\"\n";
        text += "last=\"x\"";
    }
    return text;
}

// Texts that give a backtracking matcher trouble, of `bytes` length.
std::string hostile_file(std::size_t bytes, int kind) {
    std::string text = "[a]\n";
    switch (kind) {
        case 0:  // lines that all begin with "[" and never close a name
            while (text.size() < bytes) text += "[x] \n";
            break;
        case 1:  // one long entry line of "=" signs with no word character before them
            text.append(bytes, '=');
            text += '\n';
            break;
        case 2:  // an endless name: "]" everywhere, never followed by a line end
            text.append(bytes, ']');
            break;
        default:  // many short lines and no final line end
            while (text.size() < bytes) text += "a\n";
            text += "a";
    }
    return text;
}

void set_per_mib(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["per_MiB"] = benchmark::Counter(static_cast<double>(bytes) / kMiB,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_parse_state_file(benchmark::State& state) {
    const std::string text = state_file(static_cast<std::size_t>(state.range(0)) * kMiB, state.range(1) != 0);
    std::size_t sections = 0;
    for (auto _ : state) {
        auto map = parse_ini_text(text);
        sections = map.size();
        benchmark::DoNotOptimize(map);
    }
    set_per_mib(state, text.size());
    state.counters["sections"] = static_cast<double>(sections);
}
BENCHMARK(BM_parse_state_file)
    ->ArgNames({"MiB", "complete"})
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The two searches alone, without building the maps: what the linear bound is about.
void BM_find_sections_and_entries(benchmark::State& state) {
    const std::string text = state_file(static_cast<std::size_t>(state.range(0)) * kMiB, state.range(1) != 0);
    for (auto _ : state) {
        std::size_t entries = 0;
        for (const auto& section : find_sections(text)) entries += find_entries(section.body).size();
        benchmark::DoNotOptimize(entries);
    }
    set_per_mib(state, text.size());
}
BENCHMARK(BM_find_sections_and_entries)
    ->ArgNames({"MiB", "complete"})
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

void BM_parse_hostile_text(benchmark::State& state) {
    const std::string text = hostile_file(static_cast<std::size_t>(state.range(0)) * kMiB, static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_ini_text(text));
    set_per_mib(state, text.size());
}
BENCHMARK(BM_parse_hostile_text)
    ->ArgNames({"MiB", "kind"})
    ->ArgsProduct({{1, 8}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// A directory holding a disks.ini of thirty disks, removed at exit.
struct ThirtyDisks {
    std::filesystem::path dir;
    ThirtyDisks() {
        dir = std::filesystem::temp_directory_path() / ("ini_scanner_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream out(dir / "disks.ini", std::ios::binary);
        for (std::size_t i = 0; i < 30; ++i) out << disk_section(i);
    }
    ~ThirtyDisks() { std::filesystem::remove_all(dir); }
    std::string path() const { return dir.string() + "/"; }
};

const ThirtyDisks& thirty_disks() {
    static ThirtyDisks files;
    return files;
}

void BM_get_disks_handler_30_disks(benchmark::State& state) {
    const std::string dir = thirty_disks().path();
    for (auto _ : state) benchmark::DoNotOptimize(to_json_text(get_disks(dir)));
    state.SetLabel("handler and JSON text");
}
BENCHMARK(BM_get_disks_handler_30_disks)->Unit(benchmark::kMicrosecond);

void BM_get_disks_http_30_disks(benchmark::State& state) {
    Sources sources;
    sources.state_dir = thirty_disks().path();
    Router router = make_router(make_routes(sources), kApiInfo);
    HttpServer server(router, {.address = "127.0.0.1", .port = 0, .io_threads = 2, .stop_on_signals = false});
    std::thread serving([&] { server.run(); });
    for (auto _ : state) {
        auto answer = http_get(server.port(), "/api/disks");
        if (answer.status != 200) {
            state.SkipWithError("no 200 answer");
            break;
        }
    }
    server.stop();
    serving.join();
    state.SetLabel("GET over a new loopback connection");
}
BENCHMARK(BM_get_disks_http_30_disks)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    logger().set_level(spdlog::level::warn);  // no start and stop lines between the figures
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
