// The two small hand-made maps of the state-file summaries against plain code:
// the summaries' key lookup (KeyList, a slot per hash of length, first and last
// byte) against comparing the key with each of the list's, and the ordered map's
// hash index (OrderedMap, above 16 names) against searching its names in order.
// Run: build/release/small_maps_bench
#include "statefiles/ini_scanner.hpp"
#include "statefiles/key_list.hpp"
#include "statefiles/ordered_map.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

const std::string kDisks = FIXTURES_DIR "/arraymgr/array_30_disks/disks.ini";
constexpr std::array<std::string_view, 7> kDiskKeyNames = {"size", "fsUsed", "fsFree", "id", "status", "temp", "numErrors"};
constexpr KeyList<7> kDiskKeys(kDiskKeyNames);

std::string read_fixture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 30-disk array's disks.ini, its copies' section names made their own, up to `copies` copies.
std::string disks_file(std::size_t copies) {
    static const std::string disks = read_fixture(kDisks);
    std::string text;
    for (std::size_t copy = 0; copy < copies; ++copy) {
        const std::string prefix = copy == 0 ? "[\"" : "[\"c" + std::to_string(copy) + "_";
        for (std::size_t at = 0, next; at < disks.size(); at = next) {
            next = disks.find("[\"", at + 1);
            if (next == std::string::npos) next = disks.size();
            text += prefix;
            text.append(disks, at + 2, next - at - 2);
        }
    }
    return text;
}

struct Scanned {
    std::string text, lf_text;
    ScannedText scanned;
    explicit Scanned(std::size_t copies) : text(disks_file(copies)) { scan_ini_text(text, lf_text, scanned); }
};

const Scanned& array_30_disks() {
    static const Scanned scanned(1);
    return scanned;
}

// Every entry key of the 30 disks (34 a disk) looked up among the seven a disk summary reads.
template <typename IndexOf>
void look_up_every_key(benchmark::State& state, IndexOf index_of) {
    const auto& entries = array_30_disks().scanned.entries;
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& entry : entries) found += index_of(entry.key) < kDiskKeyNames.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
}

void BM_key_lookup_key_list(benchmark::State& state) {
    look_up_every_key(state, [](std::string_view key) { return kDiskKeys.index_of(key); });
}
BENCHMARK(BM_key_lookup_key_list);

void BM_key_lookup_plain(benchmark::State& state) {
    look_up_every_key(state, [](std::string_view key) {
        std::size_t k = 0;
        while (k < kDiskKeyNames.size() && kDiskKeyNames[k] != key) ++k;
        return k;
    });
}
BENCHMARK(BM_key_lookup_plain);

// An ordered map that searches its names in order, whatever its size.
struct PlainOrderedMap {
    std::vector<std::pair<std::string_view, int>> entries;
    void assign(std::string_view key, int value) {
        for (auto& entry : entries)
            if (entry.first == key) {
                entry.second = value;
                return;
            }
        entries.emplace_back(key, value);
    }
};

// Every section name of `copies` copies of the 30-disk file assigned in order, as the summaries do.
template <typename Map>
void assign_every_section(benchmark::State& state) {
    const Scanned scanned(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Map map;
        int i = 0;
        for (const auto& section : scanned.scanned.sections) map.assign(section.match.name, i++);
        benchmark::DoNotOptimize(map.entries.data());
    }
    state.counters["sections"] = static_cast<double>(scanned.scanned.sections.size());
}

void BM_section_names_ordered_map(benchmark::State& state) { assign_every_section<OrderedMap<int, std::string_view>>(state); }
BENCHMARK(BM_section_names_ordered_map)->ArgName("copies")->Arg(1)->Arg(58)->Arg(458)->Unit(benchmark::kMicrosecond);

void BM_section_names_plain(benchmark::State& state) { assign_every_section<PlainOrderedMap>(state); }
BENCHMARK(BM_section_names_plain)->ArgName("copies")->Arg(1)->Arg(58)->Arg(458)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
