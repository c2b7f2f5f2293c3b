/*
 * Picks five lines out of the kernel's memory text and writes them as a JSON answer with the share
 * of memory in use. The parser returns trimmed views into the text, still with their unit, and
 * kilobytes_of turns one into a number only where arithmetic needs it. The text must therefore
 * outlive the parsed values.
 */
#include "kernel/meminfo.hpp"

#include "core/json.hpp"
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

// Only the first word is converted, so "16318436 kB" gives 16318436. An empty value gives an empty
// word, which is refused by the strict parser.
std::int64_t kilobytes_of(std::string_view value) {
    std::size_t word_end = 0;
    while (word_end < value.size() && !is_space(value[word_end])) ++word_end;
    return core::parse_whole_number_strict(value.substr(0, word_end));
}

MeminfoValues read_meminfo_values(std::string_view text) {
    // The lines that the answers read; the kernel writes some fifty others.
    MeminfoValues values;
    // Each key is paired with the address of the field it fills, so a new line needs a row here
    // and a field, and its first letter in the check below.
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
        // The letter is only a quick filter. "CmaTotal" gets past it and is then dropped by the
        // comparison of the whole key.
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

std::string ram_answer(std::string_view text) {
    const MeminfoValues values = read_meminfo_values(text);
    // An absent key counts as the text "0".
    const std::int64_t total = kilobytes_of(values.total.value_or("0"));
    const std::int64_t available = kilobytes_of(values.available.value_or("0"));
    // With a total of 16000000 and 12000000 available, 4000000 is in use, which gives 25 percent.
    // Both numbers are parsed before any output is written.
    const std::int64_t used = total - available;

    std::string out;
    out.reserve(192);
    core::JsonObjectWriter answer(out);
    for (const auto& [name, value] : {std::pair{"total_memory_kb", values.total}, {"free_memory_kb", values.free},
                                      {"available_memory_kb", values.available}, {"cached_memory_kb", values.cached},
                                      {"buffer_memory_kb", values.buffers}})
        core::append_json_string(answer.member(name), value.value_or("N/A"));
    // A total of 0, which an absent MemTotal also gives, would divide by zero, so the share is
    // written as 0.
    if (total > 0)
        core::append_json_number(answer.member("used_memory_percent"),
                                 core::round2(static_cast<double>(used) / static_cast<double>(total) * 100));
    else
        core::append_json_number(answer.member("used_memory_percent"), std::int64_t{0});
    answer.close();
    return out;
}

std::string get_ram(const std::string& meminfo_path) {
    return answer_from_proc_file(meminfo_path, "Error retrieving RAM information", ram_answer);
}

}  // namespace nimbrel::kernel
