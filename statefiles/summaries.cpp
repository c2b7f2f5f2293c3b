#include "statefiles/summaries.hpp"

#include "core/whole_number.hpp"

#include <stdexcept>

namespace {

// An absent numeric entry counts as the text "0".
std::string_view number_text(const EntryMap& entries, std::string_view key) {
    const std::string* value = entries.find(key);
    return value ? std::string_view(*value) : std::string_view("0");
}

std::string_view text_or_empty(const EntryMap& entries, std::string_view key) {
    const std::string* value = entries.find(key);
    return value ? std::string_view(*value) : std::string_view();
}

}  // namespace

std::int64_t safe_int(std::string_view value, std::int64_t default_value) {
    return parse_whole_number(value).value_or(default_value);
}

JsonObject extract_cpu_summary(const SectionMap& data) {
    JsonObject summaries;
    for (const auto& [name, entries] : data) {
        JsonObject summary;
        summary["usage"] = parse_whole_number_strict(number_text(entries, "host"));
        summaries[name] = std::move(summary);
    }
    return summaries;
}

JsonObject extract_disks_summary(const SectionMap& data) {
    JsonObject summaries;
    summaries.reserve(data.size());
    for (const auto& [name, entries] : data) {
        const std::int64_t total_space = safe_int(number_text(entries, "size"));
        const std::int64_t used_space = safe_int(number_text(entries, "fsUsed"));
        if (total_space <= 0) continue;
        JsonObject summary;
        summary.reserve(8);
        summary["model"] = text_or_empty(entries, "id");
        summary["status"] = text_or_empty(entries, "status");
        summary["total_space"] = total_space;
        summary["free_space"] = safe_int(number_text(entries, "fsFree"));
        summary["used_space"] = used_space;
        summary["percent"] = round2(static_cast<double>(used_space) / static_cast<double>(total_space) * 100);
        summary["temperature"] = safe_int(number_text(entries, "temp"));
        summary["errors"] = safe_int(number_text(entries, "numErrors"));
        summaries[name] = std::move(summary);
    }
    return summaries;
}

JsonObject extract_shares_summary(const SectionMap& data) {
    JsonObject summaries;
    summaries.reserve(data.size());
    for (const auto& [name, entries] : data) {
        const std::int64_t free_space = safe_int(number_text(entries, "free"));
        const std::int64_t used_space = safe_int(number_text(entries, "used"));
        std::int64_t total_space = 0;
        // Two values near the 64-bit limit would overflow the sum: fail the request instead.
        if (__builtin_add_overflow(free_space, used_space, &total_space))
            throw std::overflow_error("share " + name + ": free plus used is beyond the 64-bit range");
        JsonObject summary;
        summary.reserve(4);
        summary["total_space"] = total_space;
        summary["free_space"] = free_space;
        summary["used_space"] = used_space;
        if (total_space > 0)
            summary["percent_used"] = static_cast<double>(used_space) / static_cast<double>(total_space) * 100;
        else
            summary["percent_used"] = 0;  // the integer 0, written 0
        summaries[name] = std::move(summary);
    }
    return summaries;
}

std::string clean_name(std::string_view name) {
    const auto begin = name.find_first_not_of('"');
    if (begin == std::string_view::npos) return {};
    const auto end = name.find_last_not_of('"');
    return std::string(name.substr(begin, end - begin + 1));
}

JsonObject clean_names(JsonObject summaries) {
    JsonObject cleaned;
    cleaned.reserve(summaries.size());
    for (auto& member : summaries) cleaned[clean_name(member.key())] = std::move(member.value());
    return cleaned;
}
