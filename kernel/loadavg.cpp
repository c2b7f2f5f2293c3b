/*
 * Cuts the load averages out of the kernel's text and writes them as a JSON answer. The words are
 * split but not converted, so "0.50" keeps its last zero and a word that is no number is not
 * refused here.
 */
#include "kernel/loadavg.hpp"

#include "core/json.hpp"
#include "kernel/proc_answer.hpp"

#include <stdexcept>

namespace nimbrel::kernel {

// The words are views into `text`, which has to outlive them. Splitting stops at the third word:
// of "0.52 0.58 0.59 2/345 6789" the last two are not looked at.
std::array<std::string_view, 3> load_average_words(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    std::array<std::string_view, 3> words;
    std::size_t found = 0, pos = 0;
    while (found < words.size()) {
        auto begin = text.find_first_not_of(space, pos);
        if (begin == std::string_view::npos) break;
        auto end = text.find_first_of(space, begin);
        if (end == std::string_view::npos) end = text.size();
        words[found++] = text.substr(begin, end - begin);
        pos = end;
    }
    if (found < words.size())
        throw std::invalid_argument("expected three load averages, found " + std::to_string(found));
    return words;
}

std::string loadavg_answer(std::string_view text) {
    const auto words = load_average_words(text);
    std::string out;
    out.reserve(96);
    core::JsonObjectWriter answer(out);
    core::append_json_string(answer.member("load_avg_1m"), words[0]);
    core::append_json_string(answer.member("load_avg_5m"), words[1]);
    core::append_json_string(answer.member("load_avg_15m"), words[2]);
    answer.close();
    return out;
}

std::string get_loadavg(const std::string& loadavg_path) {
    return answer_from_proc_file(loadavg_path, "Error retrieving load average information", loadavg_answer);
}

}  // namespace nimbrel::kernel
