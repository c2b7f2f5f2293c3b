#include "core/whole_number.hpp"

#include <charconv>
#include <stdexcept>
#include <string>

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    std::string_view body = text.substr(begin, end - begin);
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    for (char c : body)
        if (c < '0' || c > '9') return std::nullopt;
    // Digits only from here; parse the magnitude with the sign so INT64_MIN fits.
    std::string signed_digits = negative ? "-" : "";
    signed_digits.append(body);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) return std::nullopt;
    return value;
}

std::int64_t parse_whole_number_strict(std::string_view text) {
    if (auto value = parse_whole_number(text)) return *value;
    throw std::invalid_argument("invalid literal for a whole number: '" + std::string(text) + "'");
}
