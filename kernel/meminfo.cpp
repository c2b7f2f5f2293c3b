#include "kernel/meminfo.hpp"

#include "core/whole_number.hpp"
#include "kernel/proc_answer.hpp"

#include <optional>
#include <stdexcept>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && is_space(s[begin])) ++begin;
    while (end > begin && is_space(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// The lines that the answer reads; the kernel writes some fifty others.
enum Field { kMemTotal, kMemFree, kMemAvailable, kCached, kBuffers, kFieldCount };
constexpr std::string_view kFieldNames[kFieldCount] = {"MemTotal", "MemFree", "MemAvailable", "Cached", "Buffers"};

std::int64_t kilobytes(const std::optional<std::string_view>& value) {
    std::string_view text = value.value_or("0");
    std::size_t word_end = 0;
    while (word_end < text.size() && !is_space(text[word_end])) ++word_end;
    return parse_whole_number_strict(text.substr(0, word_end));
}

}  // namespace

JsonValue ram_answer(std::string_view text) {
    // A later line with the same key replaces the earlier value.
    std::optional<std::string_view> values[kFieldCount];
    while (!text.empty()) {
        auto line_end = text.find('\n');
        std::string_view line = text.substr(0, line_end);
        text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
        // Every wanted key begins with M, C or B: most lines are passed over here.
        std::size_t first = 0;
        while (first < line.size() && is_space(line[first])) ++first;
        if (first == line.size() || (line[first] != 'M' && line[first] != 'C' && line[first] != 'B')) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon));
        for (int field = 0; field < kFieldCount; ++field) {
            if (key == kFieldNames[field]) {
                values[field] = trim(line.substr(colon + 1));
                break;
            }
        }
    }
    auto text_of = [&](Field field) -> JsonValue {
        return values[field] ? JsonValue(*values[field]) : JsonValue("N/A");
    };

    std::int64_t total = kilobytes(values[kMemTotal]);
    std::int64_t available = kilobytes(values[kMemAvailable]);
    std::int64_t used = total - available;

    JsonObject answer;
    answer["total_memory_kb"] = text_of(kMemTotal);
    answer["free_memory_kb"] = text_of(kMemFree);
    answer["available_memory_kb"] = text_of(kMemAvailable);
    answer["cached_memory_kb"] = text_of(kCached);
    answer["buffer_memory_kb"] = text_of(kBuffers);
    if (total > 0)
        answer["used_memory_percent"] = round2(static_cast<double>(used) / static_cast<double>(total) * 100);
    else
        answer["used_memory_percent"] = 0;
    return answer;
}

JsonValue get_ram(const std::string& meminfo_path) {
    return answer_from_proc_file(meminfo_path, "Error retrieving RAM information", ram_answer);
}
