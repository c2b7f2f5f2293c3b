#pragma once

#include "core/json.hpp"
#include "statefiles/ini_scanner.hpp"
#include "statefiles/ordered_map.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::statefiles {

// The whole number in `value`, or `default_value` when the text is not one.
std::int64_t safe_int(std::string_view value, std::int64_t default_value = 0);

struct CpuSummary {
    std::int64_t usage;
    bool operator==(const CpuSummary&) const = default;
};

struct DiskSummary {
    std::string_view model;
    std::string_view status;
    std::int64_t total_space;
    std::int64_t free_space;
    std::int64_t used_space;
    double percent;
    // None when `temp` is not a whole number (a spun-down disk's "*") or absent:
    // the JSON answers 0 then.
    std::optional<std::int64_t> temperature;
    std::int64_t errors;
    // Whether the disk sleeps: none when the key is absent or not 0 or 1.
    std::optional<bool> spun_down = {};
    // The reads and writes the NAS system counts: none when absent or not a
    // whole number from 0 up (it may reset them).
    std::optional<std::int64_t> reads = {};
    std::optional<std::int64_t> writes = {};
    bool operator==(const DiskSummary&) const = default;
};

struct ShareSummary {
    std::int64_t total_space;
    std::int64_t free_space;
    std::int64_t used_space;
    std::optional<double> percent_used;  // none when the total is not above 0: answered as the integer 0
    bool operator==(const ShareSummary&) const = default;
};

// Section name to summary, in file order. Names and texts are views into what
// the summaries were made from, which must outlive them.
template <typename Summary>
using Summaries = OrderedMap<Summary, std::string_view>;

// Each reads the sections of a scanned text, as the routes do: a key that
// occurs again gives its last value, and a section name that occurs again
// keeps its first place with the later section's entries.

// Section name (as it stands) to {usage: host}. A `host` that is not a whole
// number throws std::invalid_argument: the answer becomes the generic 500.
Summaries<CpuSummary> extract_cpu_summary(const ScannedText& data);

// Section name to disk summary, for the sections whose size is above 0.
Summaries<DiskSummary> extract_disks_summary(const ScannedText& data);

// Section name to share summary, one for every section. Free plus used beyond
// the 64-bit range throws std::overflow_error.
Summaries<ShareSummary> extract_shares_summary(const ScannedText& data);

// The summaries would point into a temporary.
template <typename Data>
void extract_cpu_summary(const Data&&) = delete;
template <typename Data>
void extract_disks_summary(const Data&&) = delete;
template <typename Data>
void extract_shares_summary(const Data&&) = delete;

// A section name without the runs of double quotes at its start and end.
std::string_view clean_name(std::string_view name);

// The summaries under their cleaned names, in order; when two names clean to
// the same text, the later summary takes the earlier one's place.
template <typename Summary>
Summaries<Summary> clean_names(const Summaries<Summary>& summaries) {
    Summaries<Summary> cleaned;
    cleaned.reserve(summaries.size());
    for (const auto& [name, summary] : summaries) cleaned.assign(clean_name(name), summary);
    return cleaned;
}

// The JSON text of one summary, members in the answer's order, as
// to_json_text writes them.
void append_json(std::string& out, const CpuSummary& summary);
void append_json(std::string& out, const DiskSummary& summary);
void append_json(std::string& out, const ShareSummary& summary);

template <typename Summary>
std::string summary_json(const Summary& summary) {
    std::string out;
    append_json(out, summary);
    return out;
}

// The summaries as one JSON object keyed by their names.
template <typename Summary>
std::string summaries_json(const Summaries<Summary>& summaries) {
    std::string out;
    out.reserve(64 + 256 * summaries.size());
    out += '{';
    for (const auto& [name, summary] : summaries) {
        if (out.size() > 1) out += ',';
        core::append_json_string(out, name);
        out += ':';
        append_json(out, summary);
    }
    out += '}';
    return out;
}

}  // namespace nimbrel::statefiles
