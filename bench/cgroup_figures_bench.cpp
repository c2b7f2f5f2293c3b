// What one container's figures cost when read from the kernel: a process of
// the benchmark's own in a cgroup of its own (as root; a v1 hierarchy per
// controller or v2's one), read as a container's are, with the host's layout
// found on every read or once, or from its files held open; and the same from
// a fixture tree.
// Run as root: build/release/cgroup_figures_bench
#include "containers/engine/cgroup_figures.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

const std::string kId = "4f2a9c1e07b3d2e5f6a7b8c9d0e1f2a34f2a9c1e07b3d2e5f6a7b8c9d0e1f2a3";

// A sleeping child in <hierarchy>/nimbrel-bench/<id> of every hierarchy it is
// read from, in a network namespace of its own; removed with it. failure says
// why there is none.
struct BenchCgroup {
    CgroupHost host;
    pid_t child = -1;
    std::vector<std::string> made;
    std::string failure;

    BenchCgroup() {
        const CgroupLayout layout = find_cgroup_layout(host);
        if (std::string problem = layout.problem(host); !problem.empty()) {
            failure = problem;
            return;
        }
        std::vector<std::string> mounts;
        if (layout.unified)
            mounts.push_back(host.cgroup_root);
        else
            for (const auto& [controller, mount] : layout.v1_mounts) mounts.push_back(mount);
        // In a network namespace of its own, as a container's process is: its net/dev is read.
        int ready[2];
        if (::pipe(ready) != 0) {
            failure = "no pipe";
            return;
        }
        child = ::fork();
        if (child == 0) {
            const char unshared = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            [[maybe_unused]] auto written = ::write(ready[1], &unshared, 1);
            ::pause();
            ::_exit(0);
        }
        char unshared = 'n';
        [[maybe_unused]] auto got = ::read(ready[0], &unshared, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        if (unshared != 'y') {
            failure = "cannot give the process a network namespace of its own (run as root)";
            return;
        }
        for (const std::string& mount : mounts) {
            const std::string parent = mount + "/nimbrel-bench", dir = parent + "/" + kId;
            if (::mkdir(parent.c_str(), 0755) == 0) made.push_back(parent);
            if (::mkdir(dir.c_str(), 0755) != 0) {
                failure = "cannot make " + dir + " (run as root)";
                return;
            }
            made.push_back(dir);
            std::ofstream(dir + "/cgroup.procs") << child << "\n";
        }
    }
    ~BenchCgroup() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    }
};

BenchCgroup& bench_cgroup() {
    static BenchCgroup cgroup;
    return cgroup;
}

const ContainerListing kContainer{kId, "bench", "running", "busybox"};

void BM_read_cgroup_figures_of_the_kernel(benchmark::State& state) {
    BenchCgroup& cgroup = bench_cgroup();
    if (!cgroup.failure.empty()) return state.SkipWithError(cgroup.failure.c_str());
    const CgroupLayout layout = find_cgroup_layout(cgroup.host);
    state.SetLabel(layout.unified ? "cgroup v2" : "cgroup v1");
    for (auto _ : state) {
        if (state.range(0))
            benchmark::DoNotOptimize(read_cgroup_figures(cgroup.host, layout, kContainer, cgroup.child));
        else
            benchmark::DoNotOptimize(read_cgroup_figures(cgroup.host, kContainer, cgroup.child));
    }
}
BENCHMARK(BM_read_cgroup_figures_of_the_kernel)->ArgName("layout_found_once")->Arg(0)->Arg(1)->UseRealTime();

// The files held open from one read to the next: a read of each, no open or close.
void BM_read_held_cgroup_figures_of_the_kernel(benchmark::State& state) {
    BenchCgroup& cgroup = bench_cgroup();
    if (!cgroup.failure.empty()) return state.SkipWithError(cgroup.failure.c_str());
    HeldCgroupFigures held(cgroup.host);
    state.SetLabel(find_cgroup_layout(cgroup.host).unified ? "cgroup v2" : "cgroup v1");
    for (auto _ : state) benchmark::DoNotOptimize(held.read(kContainer, cgroup.child));
}
BENCHMARK(BM_read_held_cgroup_figures_of_the_kernel)->UseRealTime();

void BM_read_cgroup_figures_of_a_fixture_tree(benchmark::State& state) {
    const std::string tree = std::string(FIXTURES_DIR) + (state.range(0) ? "/cgroup/v2-cgroupfs" : "/cgroup/v1-cgroupfs");
    const CgroupHost host{tree + "/sys/fs/cgroup", tree + "/proc"};
    const CgroupLayout layout = find_cgroup_layout(host);
    state.SetLabel(state.range(0) ? "v2-cgroupfs" : "v1-cgroupfs");
    for (auto _ : state) benchmark::DoNotOptimize(read_cgroup_figures(host, layout, kContainer, 4242));
}
BENCHMARK(BM_read_cgroup_figures_of_a_fixture_tree)->ArgName("v2")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
