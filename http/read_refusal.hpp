#pragma once

#include "http/answer.hpp"

#include <boost/beast/core/error.hpp>

#include <optional>

namespace nimbrel::http {

// The answer to a request that could not be read (`ec` from the parser):
// 414, 431, 413 or 400; none when nobody is left to answer (the client went
// away mid-request, the connection failed). `target_empty`: the parser had no
// target yet, so the request line itself ran over the header limit.
std::optional<Answer> read_refusal(boost::beast::error_code ec, bool target_empty);

}  // namespace nimbrel::http
