// What reading a /proc file costs: the check that the path still names the
// held file (a stat) against the open and close it spares, and the whole reads.
// Run: build/release/proc_file_bench
#include "core/read_file.hpp"
#include "core/held_file.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/floors.hpp"

namespace {

// The three files the routes read, by the index the benchmarks take.
const std::string kPaths[] = {"/proc/loadavg", "/proc/uptime", "/proc/meminfo"};

void by_file(benchmark::internal::Benchmark* b) {
    b->ArgName("file")->DenseRange(0, 2);
}

void BM_stat_of_the_path(benchmark::State& state) {
    const std::string& path = kPaths[state.range(0)];
    state.SetLabel(path);
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_stat_of_the_path)->Apply(by_file);

void BM_open_and_close(benchmark::State& state) {
    const std::string& path = kPaths[state.range(0)];
    state.SetLabel(path);
    for (auto _ : state) ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}
BENCHMARK(BM_open_and_close)->Apply(by_file);

// A stat, a comparison and a read from offset 0 of the held descriptor.
void BM_read_proc_file(benchmark::State& state) {
    const std::string& path = kPaths[state.range(0)];
    state.SetLabel(path);
    for (auto _ : state) benchmark::DoNotOptimize(read_held_file(path));
}
BENCHMARK(BM_read_proc_file)->Apply(by_file);

// Open, read to the end, close: what each request did without a held descriptor.
void BM_read_whole_file(benchmark::State& state) {
    const std::string& path = kPaths[state.range(0)];
    state.SetLabel(path);
    for (auto _ : state) {
        std::vector<char> buffer;  // as a reader without a buffer of its own
        benchmark::DoNotOptimize(read_whole_file(path, buffer));
    }
}
BENCHMARK(BM_read_whole_file)->Apply(by_file);

}  // namespace

BENCHMARK_MAIN();
