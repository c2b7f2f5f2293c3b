/*
 * Turns the text of the uptime file into a JSON answer: the seconds as read, then the same span
 * split into whole days, hours, minutes and seconds. get_uptime passes uptime_answer along as the
 * function that makes the answer from the text; uptime_answer parses through uptime_seconds first,
 * so bad text throws before any JSON is written.
 */
#include "kernel/uptime.hpp"

#include "core/json.hpp"
#include "kernel/proc_answer.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace nimbrel::kernel {

namespace {

// Floating-point remainder with the sign of the divisor.
double floor_mod(double value, double divisor) {
    double r = std::fmod(value, divisor);
    // std::fmod keeps the sign of the dividend: -10 over 60 gives -10, which is moved up to 50
    // here.
    if (r != 0 && ((r < 0) != (divisor < 0))) r += divisor;
    return r;
}

}  // namespace

double uptime_seconds(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) throw std::invalid_argument("uptime file is empty");
    auto end = text.find_first_of(space, begin);
    std::string_view word = text.substr(begin, end == std::string_view::npos ? text.size() - begin : end - begin);
    std::string_view digits = word.starts_with('+') ? word.substr(1) : word;
    double seconds = 0;
    // std::from_chars takes no leading plus, hence `digits`. It stops at the first character it
    // cannot use, so "12abc" is caught by `ptr`, not `ec`, and it accepts "inf" and "nan", hence
    // the finite check.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(seconds))
        throw std::invalid_argument("could not convert uptime to a number: '" + std::string(word) + "'");
    // Keeps the day count inside the 64-bit range.
    if (std::fabs(seconds) > 1e17) throw std::invalid_argument("uptime out of range: '" + std::string(word) + "'");
    return seconds;
}

std::string uptime_answer(std::string_view text) {
    double s = uptime_seconds(text);
    std::string out;
    out.reserve(128);
    core::JsonObjectWriter answer(out);
    core::append_json_number(answer.member("uptime_seconds"), s);
    // Each part is floored after its remainder is taken: 93784.5 s gives 1 day, 2 hours, 3 minutes
    // and 4 seconds.
    auto whole = [](double value) { return static_cast<std::int64_t>(std::floor(value)); };
    core::append_json_number(answer.member("uptime_days"), whole(s / 86400));
    core::append_json_number(answer.member("uptime_hours"), whole(floor_mod(s, 86400) / 3600));
    core::append_json_number(answer.member("uptime_minutes"), whole(floor_mod(s, 3600) / 60));
    core::append_json_number(answer.member("uptime_seconds_remainder"), whole(floor_mod(s, 60)));
    answer.close();
    return out;
}

std::string get_uptime(const std::string& uptime_path) {
    return answer_from_proc_file(uptime_path, "Error retrieving uptime information", uptime_answer);
}

}  // namespace nimbrel::kernel
