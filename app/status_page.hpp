#pragma once

#include "http/answer.hpp"

#include <string_view>

namespace nimbrel::app {

// The status page at "/": one HTML document with its style and script
// (app/status_page/), for a person to look at the NAS. It reads the JSON
// routes itself; the server keeps nothing for it.
inline constexpr std::string_view kStatusPageContentType = "text/html; charset=utf-8";

// The page as it is stored in the binary, gzip-compressed at build time.
std::string_view status_page_gzipped();

// Its answer, compressed, sent from the binary: the encoding step expands it for a client that does not take gzip.
http::Answer status_page_answer();

}  // namespace nimbrel::app
