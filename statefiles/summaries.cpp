/*
 * Picks the wanted keys out of scanned sections, converts them to typed summaries and writes those
 * as JSON. Each builder first calls pick, which gives every section an array of optional texts
 * indexed by an enum, and then applies its own rule to bad values: the CPU builder throws, the
 * disk builder falls back to 0 or none, and the share builder throws only when a sum overflows.
 * Names, models and statuses stay views, so the scanned text must outlive the summaries.
 */
#include "statefiles/summaries.hpp"

#include "core/json.hpp"
#include "core/whole_number.hpp"
#include "statefiles/key_list.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace nimbrel::statefiles {

namespace {

// The values of the keys a summary reads, in the order of its key list; none
// where the section does not have the key.
template <std::size_t N>
using Picked = std::array<std::optional<std::string_view>, N>;

template <std::size_t N>
OrderedMap<Picked<N>, std::string_view> pick(const ScannedText& data, const KeyList<N>& keys) {
    OrderedMap<Picked<N>, std::string_view> sections;
    sections.reserve(data.sections.size());
    for (const auto& section : data.sections) {
        // The array starts empty for each section, so a key missing here cannot show the value of
        // the section before, nor that of an earlier section with the same name.
        Picked<N> values;
        // A key outside the list gets an index that is not below N and is passed over; a repeated
        // key overwrites its slot, so its last value stays.
        for (const auto& entry : data.entries_of(section))
            if (std::size_t k = keys.index_of(entry.key); k < N) values[k] = entry.value;
        sections.assign(section.match.name, values);
    }
    return sections;
}

// An absent numeric entry counts as the text "0".
std::string_view number_text(const std::optional<std::string_view>& value) {
    // Only an absent key becomes "0"; a key that is present with an empty value hands that empty
    // text to the parser.
    return value.value_or("0");
}

std::string_view text_or_empty(const std::optional<std::string_view>& value) {
    return value.value_or(std::string_view());
}

enum CpuKey { kHost };
constexpr KeyList<1> kCpuKeys({"host"});

Summaries<CpuSummary> cpu_summaries(const ScannedText& data) {
    Summaries<CpuSummary> summaries;
    for (const auto& [name, values] : pick(data, kCpuKeys)) {
        // An absent host gives a usage of 0, but one that is present and not a number throws, so
        // no section's summary is returned.
        summaries.assign(name, {core::parse_whole_number_strict(number_text(values[kHost]))});
    }
    return summaries;
}

// The enumerators are positions in kDiskKeys: kTemp is 5 and "temp" is the sixth text. A key added
// or moved in one list must be added or moved in the other, or values land in the wrong fields.
enum DiskKey { kSize, kFsUsed, kFsFree, kId, kStatus, kTemp, kNumErrors, kSpundown, kNumReads, kNumWrites };
constexpr KeyList<10> kDiskKeys(
    {"size", "fsUsed", "fsFree", "id", "status", "temp", "numErrors", "spundown", "numReads", "numWrites"});

std::optional<bool> spun_down_of(const std::optional<std::string_view>& value) {
    // An empty optional equals no text, so an absent key falls through both tests to none, as does
    // a text such as "01".
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

std::optional<std::int64_t> count_of(const std::optional<std::string_view>& value) {
    if (!value) return std::nullopt;
    auto count = core::parse_whole_number(*value);
    // A count cannot be below 0, so "-5" is treated as unknown, just like a text that is not a
    // number.
    if (count && *count < 0) return std::nullopt;
    return count;
}

Summaries<DiskSummary> disk_summaries(const ScannedText& data) {
    const auto sections = pick(data, kDiskKeys);
    Summaries<DiskSummary> summaries;
    summaries.reserve(sections.size());
    for (const auto& [name, values] : sections) {
        const std::int64_t total_space = safe_int(number_text(values[kSize]));
        const std::int64_t used_space = safe_int(number_text(values[kFsUsed]));
        // An absent, unreadable or zero size arrives here as 0, and the section is left out. This
        // also keeps the percentage below from dividing by zero.
        if (total_space <= 0) continue;
        // Free space is the file's own figure, not size minus used. The percentage divides as
        // doubles: 250 used of 1000 gives 25. An absent temperature becomes none and not 0, unlike
        // the fields that go through number_text.
        summaries.assign(
            name, {
                      .model = text_or_empty(values[kId]),
                      .status = text_or_empty(values[kStatus]),
                      .total_space = total_space,
                      .free_space = safe_int(number_text(values[kFsFree])),
                      .used_space = used_space,
                      .percent = core::round2(static_cast<double>(used_space) / static_cast<double>(total_space) * 100),
                      .temperature = values[kTemp] ? core::parse_whole_number(*values[kTemp]) : std::nullopt,
                      .errors = safe_int(number_text(values[kNumErrors])),
                      .spun_down = spun_down_of(values[kSpundown]),
                      .reads = count_of(values[kNumReads]),
                      .writes = count_of(values[kNumWrites]),
                  });
    }
    return summaries;
}

enum ShareKey { kFree, kUsed };
constexpr KeyList<2> kShareKeys({"free", "used"});

Summaries<ShareSummary> share_summaries(const ScannedText& data) {
    const auto sections = pick(data, kShareKeys);
    Summaries<ShareSummary> summaries;
    summaries.reserve(sections.size());
    for (const auto& [name, values] : sections) {
        const std::int64_t free_space = safe_int(number_text(values[kFree]));
        const std::int64_t used_space = safe_int(number_text(values[kUsed]));
        // The builtin stores the sum here and returns true when it does not fit; a plain + on
        // signed values would be undefined then. Free 300 and used 100 give 400.
        std::int64_t total_space = 0;
        // Two values near the 64-bit limit would overflow the sum: fail the request instead.
        if (__builtin_add_overflow(free_space, used_space, &total_space))
            throw std::overflow_error("share " + std::string(name) + ": free plus used is beyond the 64-bit range");
        std::optional<double> percent_used;
        // Not rounded, unlike the disk's percentage: 100 used of 400 gives 25. A total of 0 or
        // below leaves it none and avoids the division.
        if (total_space > 0) percent_used = static_cast<double>(used_space) / static_cast<double>(total_space) * 100;
        summaries.assign(name, {total_space, free_space, used_space, percent_used});
    }
    return summaries;
}

}  // namespace

std::int64_t safe_int(std::string_view value, std::int64_t default_value) {
    return core::parse_whole_number(value).value_or(default_value);
}

Summaries<CpuSummary> extract_cpu_summary(const ScannedText& data) { return cpu_summaries(data); }
Summaries<DiskSummary> extract_disks_summary(const ScannedText& data) { return disk_summaries(data); }
Summaries<ShareSummary> extract_shares_summary(const ScannedText& data) { return share_summaries(data); }

std::string_view clean_name(std::string_view name) {
    const auto begin = name.find_first_not_of('"');
    // A name that is empty or all quotes ends here; going on would call substr with npos as its
    // start, which throws. For "disk1" in quotes, begin is 1 and end is 5, so 5 characters are
    // kept; quotes inside a name stay.
    if (begin == std::string_view::npos) return {};
    const auto end = name.find_last_not_of('"');
    return name.substr(begin, end - begin + 1);
}

void append_json(std::string& out, const CpuSummary& summary) {
    out += R"({"usage":)";
    core::append_json_number(out, summary.usage);
    out += '}';
}

// The members are written by hand, so a new field of the struct does not appear by itself:
// spun_down, reads and writes are not in this answer. Each later key carries its leading comma in
// its literal.
void append_json(std::string& out, const DiskSummary& summary) {
    out += R"({"model":)";
    core::append_json_string(out, summary.model);
    out += R"(,"status":)";
    core::append_json_string(out, summary.status);
    out += R"(,"total_space":)";
    core::append_json_number(out, summary.total_space);
    out += R"(,"free_space":)";
    core::append_json_number(out, summary.free_space);
    out += R"(,"used_space":)";
    core::append_json_number(out, summary.used_space);
    out += R"(,"percent":)";
    core::append_json_number(out, summary.percent);
    out += R"(,"temperature":)";
    // No temperature becomes 0, so a reader of the JSON cannot tell an unknown temperature from a
    // measured 0.
    core::append_json_number(out, summary.temperature.value_or(0));
    out += R"(,"errors":)";
    core::append_json_number(out, summary.errors);
    out += '}';
}

void append_json(std::string& out, const ShareSummary& summary) {
    out += R"({"total_space":)";
    core::append_json_number(out, summary.total_space);
    out += R"(,"free_space":)";
    core::append_json_number(out, summary.free_space);
    out += R"(,"used_space":)";
    core::append_json_number(out, summary.used_space);
    out += R"(,"percent_used":)";
    if (summary.percent_used)
        core::append_json_number(out, *summary.percent_used);
    else
        out += '0';  // the integer 0
    out += '}';
}

}  // namespace nimbrel::statefiles
