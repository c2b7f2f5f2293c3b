/*
 * Turns a parser's error into the answer it calls for, testing single errors first and the
 * parser's whole error category last.
 */
#include "http/read_refusal.hpp"

#include <boost/beast/http/error.hpp>

namespace nimbrel::http {

std::optional<Answer> read_refusal(boost::beast::error_code ec, bool target_empty) {
    namespace beast_http = boost::beast::http;
    if (ec == beast_http::error::header_limit) {
        if (target_empty) return detail_answer(414, "Request target too long");
        return detail_answer(431, "Request header fields too large");
    }
    if (ec == beast_http::error::body_limit) return detail_answer(413, "Request body too large");
    // Of the same category as bad_target, so it is tested first: otherwise a message cut short
    // would be answered with 400.
    if (ec == beast_http::error::partial_message) return std::nullopt;
    if (&ec.category() == &make_error_code(beast_http::error::bad_target).category())
        return detail_answer(400, "Bad request");
    return std::nullopt;
}

}  // namespace nimbrel::http
