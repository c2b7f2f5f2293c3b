#include "kernel/loadavg.hpp"

#include "kernel/proc_answer.hpp"

#include <stdexcept>
#include <vector>

namespace nimbrel::kernel {

std::array<std::string_view, 3> load_average_words(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (words.size() < 3) {
        auto begin = text.find_first_not_of(space, pos);
        if (begin == std::string_view::npos) break;
        auto end = text.find_first_of(space, begin);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(begin, end - begin));
        pos = end;
    }
    if (words.size() < 3)
        throw std::invalid_argument("expected three load averages, found " + std::to_string(words.size()));
    return {words[0], words[1], words[2]};
}

core::JsonValue loadavg_answer(std::string_view text) {
    const auto words = load_average_words(text);
    core::JsonObject answer;
    answer["load_avg_1m"] = words[0];
    answer["load_avg_5m"] = words[1];
    answer["load_avg_15m"] = words[2];
    return answer;
}

core::JsonValue get_loadavg(const std::string& loadavg_path) {
    return answer_from_proc_file(loadavg_path, "Error retrieving load average information", loadavg_answer);
}

}  // namespace nimbrel::kernel
