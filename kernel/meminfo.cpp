#include "kernel/meminfo.hpp"

#include "app/whole_number.hpp"
#include "kernel/proc_answer.hpp"

#include <map>
#include <stdexcept>

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
    auto begin = s.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(kSpace);
    return s.substr(begin, end - begin + 1);
}

std::int64_t kilobytes(const std::map<std::string_view, std::string_view>& entries, std::string_view key) {
    auto it = entries.find(key);
    std::string_view value = it == entries.end() ? std::string_view("0") : it->second;
    auto word_end = value.find_first_of(kSpace);
    return parse_whole_number_strict(value.substr(0, word_end));
}

}  // namespace

JsonValue ram_answer(std::string_view text) {
    std::map<std::string_view, std::string_view> entries;
    while (!text.empty()) {
        auto line_end = text.find('\n');
        std::string_view line = text.substr(0, line_end);
        text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        entries[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    auto text_of = [&](std::string_view key) -> JsonValue {
        auto it = entries.find(key);
        return it == entries.end() ? JsonValue("N/A") : JsonValue(it->second);
    };

    std::int64_t total = kilobytes(entries, "MemTotal");
    std::int64_t available = kilobytes(entries, "MemAvailable");
    std::int64_t used = total - available;

    JsonObject answer;
    answer["total_memory_kb"] = text_of("MemTotal");
    answer["free_memory_kb"] = text_of("MemFree");
    answer["available_memory_kb"] = text_of("MemAvailable");
    answer["cached_memory_kb"] = text_of("Cached");
    answer["buffer_memory_kb"] = text_of("Buffers");
    if (total > 0)
        answer["used_memory_percent"] = round2(static_cast<double>(used) / static_cast<double>(total) * 100);
    else
        answer["used_memory_percent"] = 0;
    return answer;
}

JsonValue get_ram(const std::string& meminfo_path) {
    return answer_from_proc_file(meminfo_path, "Error retrieving RAM information", ram_answer);
}
