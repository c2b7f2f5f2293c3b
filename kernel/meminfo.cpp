#include "kernel/meminfo.hpp"

#include "core/whole_number.hpp"
#include "kernel/proc_answer.hpp"

#include <stdexcept>
#include <utility>

namespace nimbrel::kernel {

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

}  // namespace

std::int64_t kilobytes_of(std::string_view value) {
    std::size_t word_end = 0;
    while (word_end < value.size() && !is_space(value[word_end])) ++word_end;
    return core::parse_whole_number_strict(value.substr(0, word_end));
}

MeminfoValues read_meminfo_values(std::string_view text) {
    // The lines that the answers read; the kernel writes some fifty others.
    MeminfoValues values;
    const std::pair<std::string_view, std::optional<std::string_view>*> wanted[] = {
        {"MemTotal", &values.total}, {"MemFree", &values.free}, {"MemAvailable", &values.available},
        {"Cached", &values.cached},  {"Buffers", &values.buffers}};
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
        for (const auto& [name, value] : wanted) {
            if (key == name) {
                *value = trim(line.substr(colon + 1));
                break;
            }
        }
    }
    return values;
}

core::JsonValue ram_answer(std::string_view text) {
    const MeminfoValues values = read_meminfo_values(text);
    auto text_of = [](const std::optional<std::string_view>& value) -> core::JsonValue {
        return value ? core::JsonValue(*value) : core::JsonValue("N/A");
    };
    // An absent key counts as the text "0".
    const std::int64_t total = kilobytes_of(values.total.value_or("0"));
    const std::int64_t available = kilobytes_of(values.available.value_or("0"));
    const std::int64_t used = total - available;

    core::JsonObject answer;
    answer["total_memory_kb"] = text_of(values.total);
    answer["free_memory_kb"] = text_of(values.free);
    answer["available_memory_kb"] = text_of(values.available);
    answer["cached_memory_kb"] = text_of(values.cached);
    answer["buffer_memory_kb"] = text_of(values.buffers);
    if (total > 0)
        answer["used_memory_percent"] = core::round2(static_cast<double>(used) / static_cast<double>(total) * 100);
    else
        answer["used_memory_percent"] = 0;
    return answer;
}

core::JsonValue get_ram(const std::string& meminfo_path) {
    return answer_from_proc_file(meminfo_path, "Error retrieving RAM information", ram_answer);
}

}  // namespace nimbrel::kernel
