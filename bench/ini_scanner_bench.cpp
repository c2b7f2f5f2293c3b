// Reading state files of growing size, and answering /api/disks, /api/disk/disk7
// and judging /api/health's verdict for the 30-disk array.
// Run: build/release/ini_scanner_bench
#include "app/app_info.hpp"
#include "app/routes.hpp"
#include "core/log.hpp"
#include "http/dispatch.hpp"
#include "http/server.hpp"
#include "statefiles/handlers.hpp"
#include "statefiles/health.hpp"
#include "statefiles/ini_scanner.hpp"
#include "statefiles/summaries.hpp"
#include "tests/support/http_client.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/floors.hpp"

namespace {

constexpr std::size_t kMiB = 1 << 20;

const std::string kThirtyDisksDir = FIXTURES_DIR "/arraymgr/array_30_disks/";

std::string read_fixture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 30-disk array's disks.ini (34 keys a section, quoted values) repeated,
// each copy's section names made its own, up to `bytes`; with `complete` false
// the file ends in a section of a hundred lines whose last line has no line end.
std::string state_file(std::size_t bytes, bool complete) {
    static const std::string disks = read_fixture(kThirtyDisksDir + "disks.ini");
    std::string text;
    for (std::size_t copy = 0; text.size() < bytes; ++copy) {
        const std::string prefix = "[\"c" + std::to_string(copy) + "_";
        for (std::size_t at = 0, next; at < disks.size(); at = next) {
            next = disks.find("[\"", at + 1);
            if (next == std::string::npos) next = disks.size();
            text += prefix;
            text.append(disks, at + 2, next - at - 2);
        }
    }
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

// Each reports per_MiB, the time per MiB, which should stay flat across sizes.
void state_file_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"MiB", "complete"})->ArgsProduct({{1, 2, 4, 8}, {1, 0}})->Unit(benchmark::kMillisecond);
}

// The searches: sections and the entries of each body, in the one pass.
void BM_searches(benchmark::State& state) {
    const std::string text = state_file(static_cast<std::size_t>(state.range(0)) * kMiB, state.range(1) != 0);
    ScannedText scanned;
    for (auto _ : state) {
        scan_text(text, scanned);
        benchmark::DoNotOptimize(scanned.entries.data());
    }
    set_per_mib(state, text.size());
    state.counters["sections"] = static_cast<double>(scanned.sections.size());
}
BENCHMARK(BM_searches)->Apply(state_file_sizes);

// The full parse of a file's bytes as a request makes it: UTF-8 check, line
// ends, the searches, into memory reused from one run to the next.
void BM_full_parse(benchmark::State& state) {
    const std::string text = state_file(static_cast<std::size_t>(state.range(0)) * kMiB, state.range(1) != 0);
    std::string lf_text;
    ScannedText scanned;
    for (auto _ : state) {
        scan_ini_text(text, lf_text, scanned);
        benchmark::DoNotOptimize(scanned.entries.data());
    }
    set_per_mib(state, text.size());
}
BENCHMARK(BM_full_parse)->Apply(state_file_sizes);

// The full parse and the disk summaries' JSON text: what /api/disks does after reading the file.
void BM_disks_answer(benchmark::State& state) {
    const std::string text = state_file(static_cast<std::size_t>(state.range(0)) * kMiB, state.range(1) != 0);
    std::string lf_text;
    ScannedText scanned;
    for (auto _ : state) {
        scan_ini_text(text, lf_text, scanned);
        benchmark::DoNotOptimize(summaries_json(clean_names(extract_disks_summary(scanned))));
    }
    set_per_mib(state, text.size());
}
BENCHMARK(BM_disks_answer)->Apply(state_file_sizes);

void BM_parse_hostile_text(benchmark::State& state) {
    const std::string text = hostile_file(static_cast<std::size_t>(state.range(0)) * kMiB, static_cast<int>(state.range(1)));
    std::string lf_text;
    ScannedText scanned;
    for (auto _ : state) {
        scan_ini_text(text, lf_text, scanned);
        benchmark::DoNotOptimize(scanned.entries.data());
    }
    set_per_mib(state, text.size());
}
BENCHMARK(BM_parse_hostile_text)
    ->ArgNames({"MiB", "kind"})
    ->ArgsProduct({{1, 8}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

void BM_get_disks_handler_30_disks(benchmark::State& state) {
    const StateFileRoutes routes(std::make_shared<const StateFiles>(kThirtyDisksDir));
    for (auto _ : state) benchmark::DoNotOptimize(routes.get_disks());
    state.SetLabel("reading the file, handler and JSON text");
}
BENCHMARK(BM_get_disks_handler_30_disks)->Unit(benchmark::kMicrosecond);

void BM_get_disk_handler_30_disks(benchmark::State& state) {
    const StateFileRoutes routes(std::make_shared<const StateFiles>(kThirtyDisksDir));
    for (auto _ : state) benchmark::DoNotOptimize(routes.get_disk("disk7"));
    state.SetLabel("reading the file, one disk's JSON text");
}
BENCHMARK(BM_get_disk_handler_30_disks)->Unit(benchmark::kMicrosecond);

void BM_health_verdict_30_disks(benchmark::State& state) {
    const HealthJudge judge(std::make_shared<const StateFiles>(kThirtyDisksDir));
    for (auto _ : state) benchmark::DoNotOptimize(judge.verdict());
    state.SetLabel("reading the three files, the verdict");
}
BENCHMARK(BM_health_verdict_30_disks)->Unit(benchmark::kMicrosecond);

void BM_get_disks_http_30_disks(benchmark::State& state) {
    Sources sources;
    sources.state_dir = kThirtyDisksDir;
    Router router = make_router(make_routes(sources), kApiInfo);
    HttpServer server(router, {.listen = {{"127.0.0.1", 0}}, .io_threads = 2, .stop_on_signals = false});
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
