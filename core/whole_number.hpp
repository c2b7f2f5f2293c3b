#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel::core {

// Whole-number text: optional white space, an optional sign directly followed
// by one or more decimal digits (leading zeros allowed), optional white space.
// A value beyond the 64-bit signed range is not a whole number.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// As parse_whole_number, but throws std::invalid_argument naming the text.
std::int64_t parse_whole_number_strict(std::string_view text);

}  // namespace nimbrel::core
