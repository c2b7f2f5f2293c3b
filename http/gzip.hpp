#pragma once

#include <string>
#include <string_view>

namespace nimbrel::http {

// Whether an Accept-Encoding value takes gzip ("gzip" or "*" without q=0).
bool accepts_gzip(std::string_view accept_encoding);

// The content of a gzip member as gzip -n writes it (no name, no extra fields).
std::string gunzip(std::string_view compressed);

// A gzip member of `content` (no name, no time), compressed at `level` (1 to 9).
std::string gzip(std::string_view content, int level = 1);

}  // namespace nimbrel::http
