/*
 * Parses a signed whole number by trimming white space, taking off one sign and building the
 * magnitude unsigned; the range is checked last, by sign. The strict form wraps the other and
 * turns its empty result into an exception.
 */
#include "core/whole_number.hpp"

#include <stdexcept>
#include <string>

namespace nimbrel::core {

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
    // Empty text, white space alone and a lone sign end here; without this they would read as 0.
    if (body.empty()) return std::nullopt;
    // The magnitude in 64 unsigned bits, so that INT64_MIN fits; any overflow is out of range.
    std::uint64_t magnitude = 0;
    for (char c : body) {
        // A second sign, or a space after the sign, fails here: "- 5" is refused.
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude))
            return std::nullopt;
    }
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 63;  // INT64_MAX + 1
    if (negative) {
        if (magnitude > kLargest) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);  // two's complement: 2^63 becomes INT64_MIN
    }
    // 2^63 itself, 9223372036854775808, is refused here but accepted above with a minus sign.
    if (magnitude >= kLargest) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::int64_t parse_whole_number_strict(std::string_view text) {
    if (auto value = parse_whole_number(text)) return *value;
    throw std::invalid_argument("invalid literal for a whole number: '" + std::string(text) + "'");
}

}  // namespace nimbrel::core
