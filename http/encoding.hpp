#pragma once

#include "http/answer.hpp"

#include <string_view>

namespace nimbrel::http {

// How a body goes to the client.
enum class Coding { identity, gzip };

// The coding a request's Accept-Encoding takes (gzip: "gzip" or "*" without q=0).
Coding coding_of(std::string_view accept_encoding);

// The answer as sent in `coding`, the one step every answer passes. A 200's
// body comes in one of three forms: text, gzip-compressed here when the route
// `compresses` and the client takes gzip; text in parts that its handler
// compressed already (it was told the coding: Request::accepts_gzip); or
// bytes stored compressed (Content-Encoding gzip, `static_body`), sent as
// they are, or expanded for a client without gzip. An answer that may be
// either is marked as varying with Accept-Encoding.
Answer encode(Answer answer, bool compresses, Coding coding);

}  // namespace nimbrel::http
