/*
 * Builds the text that precedes a response body by appending to a caller's string, which is
 * cleared but can keep its capacity. Each header brings its own leading CRLF, so optional ones can
 * be skipped freely and one blank line ends the head. The date comes in as a parameter, usually
 * from a per-thread cache.
 */
#include "http/response_head.hpp"

#include <ostream>  // before Beast's header, which needs it and does not include it

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace nimbrel::http {

void format_head(const Answer& answer, unsigned version, bool keep_alive, std::string_view date, std::string& out) {
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    // Room for the 20 digits of the largest 64-bit length; to_chars adds no terminator, hence the
    // end pointer.
    char number[24];
    auto end = std::to_chars(number, number + sizeof number, answer.status).ptr;
    out.append(number, end);
    out += ' ';
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(answer.status));
    out.append(reason.data(), reason.size());
    if (answer.status != 204) {  // which has no content
        out += "\r\nContent-Type: ";
        out += answer.content_type;
        out += "\r\nContent-Length: ";
        end = std::to_chars(number, number + sizeof number, answer.bytes().size()).ptr;
        out.append(number, end);
    }
    if (!answer.content_encoding.empty()) {
        out += "\r\nContent-Encoding: ";
        out += answer.content_encoding;
    }
    if (answer.varies_with_encoding) out += "\r\nVary: Accept-Encoding";
    if (!answer.cache_control.empty()) {
        out += "\r\nCache-Control: ";
        out += answer.cache_control;
    }
    if (answer.allow_get) out += "\r\nAllow: GET";
    // Appended verbatim, so a non-empty value must start with CRLF and not end with one.
    out += answer.extra_headers;
    // Sent only when departing from the version's default: 1.1 persists, 1.0 closes.
    if (!keep_alive && version != 10) out += "\r\nConnection: close";
    if (keep_alive && version == 10) out += "\r\nConnection: keep-alive";
    out += "\r\nDate: ";
    out += date;
    out += "\r\n\r\n";
}

std::string http_date(std::time_t now) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    return {text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm)};
}

std::string_view http_date_now() {
    thread_local std::time_t cached_second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        text = http_date(now);
        cached_second = now;
    }
    // The view is good until this thread calls again in another second, which rewrites the string.
    return text;
}

}  // namespace nimbrel::http
