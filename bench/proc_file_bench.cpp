// What reading a /proc file costs: the check that the path still names the
// kept file (a stat) against the open and close it spares, and the whole reads.
// Run: build/release/proc_file_bench
#include "core/read_file.hpp"
#include "kernel/proc_file.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/floors.hpp"

namespace {

const std::string kPath = "/proc/loadavg";

void BM_stat_of_the_path(benchmark::State& state) {
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(::stat(kPath.c_str(), &st));
}
BENCHMARK(BM_stat_of_the_path);

void BM_open_and_close(benchmark::State& state) {
    for (auto _ : state) ::close(::open(kPath.c_str(), O_RDONLY | O_CLOEXEC));
}
BENCHMARK(BM_open_and_close);

// A stat, a comparison and a read from offset 0 of the kept descriptor.
void BM_read_proc_file(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_proc_file(kPath));
}
BENCHMARK(BM_read_proc_file);

// Open, read to the end, close: what each request did without a kept descriptor.
void BM_read_whole_file(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_whole_file(kPath));
}
BENCHMARK(BM_read_whole_file);

}  // namespace

BENCHMARK_MAIN();
