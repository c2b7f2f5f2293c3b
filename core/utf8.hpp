#pragma once

#include <cstddef>
#include <string_view>

namespace nimbrel::core {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when
// the bytes there are not one (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace nimbrel::core
