// The status line and headers of an answer, without a socket.
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include "tests/support/floors.hpp"

// Compares the text that format_head builds from an Answer, an HTTP version and a keep-alive flag
// with the expected bytes, and checks the functions that write HTTP dates. The date goes into
// format_head as ready text, so no expected head depends on the clock. Both table tests pass one
// string through all their cases, so a call that appended to it instead of replacing it would fail
// at the next case.
TEST(response_head, status_line_headers_and_connection_as_the_request_asks) {
    const Answer json{.body = "{}"};
    // The body is {"detail":"Method Not Allowed"}: 11 + 18 + 2 characters, hence the
    // Content-Length of 31 below.
    const Answer not_allowed = detail_answer(405, "Method Not Allowed");
    const Answer compressed{.body = std::string(7, 'z'),
                            .content_type = "text/plain; version=0.0.4; charset=utf-8",
                            .content_encoding = "gzip",
                            .varies_with_encoding = true};
    struct Case {
        std::string name;
        const Answer& answer;
        unsigned version;
        bool keep_alive;
        std::string head;
    };
    // Starts with the CRLF that ends the header before it and finishes with the blank line, so the
    // heads below leave out their last CRLF.
    const std::string date = "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
    // A Connection header is expected only where the choice differs from the version's default:
    // close on 1.1, keep-alive on 1.0.
    const Case cases[] = {
        {"HTTP/1.1 kept alive", json, 11, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2" + date},
        {"HTTP/1.1 closed", json, 11, false,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close" + date},
        {"HTTP/1.0 closed", json, 10, false,
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2" + date},
        {"HTTP/1.0 kept alive", json, 10, true,
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive" + date},
        {"405 with Allow", not_allowed, 11, true,
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 31\r\nAllow: GET" + date},
        {"gzip, varying with Accept-Encoding", compressed, 11, true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 7\r\n"
         "Content-Encoding: gzip\r\nVary: Accept-Encoding" + date},
    };
    std::string out = "left over from the answer before";
    for (const auto& c : cases) {
        format_head(c.answer, c.version, c.keep_alive, "Sun, 06 Nov 1994 08:49:37 GMT", out);
        EXPECT_EQ(out, c.head) << c.name;
    }
}

TEST(response_head, reason_phrases_of_every_status_the_service_gives) {
    const std::pair<unsigned, std::string> cases[] = {
        {400, "400 Bad Request"},  {404, "404 Not Found"},      {405, "405 Method Not Allowed"},
        {413, "413 Payload Too Large"}, {414, "414 URI Too Long"}, {431, "431 Request Header Fields Too Large"},
        {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
    };
    std::string out;
    for (const auto& [status, line] : cases) {
        // The date can be any text here, because only the status line is compared.
        format_head(Answer{.status = status}, 11, true, "d", out);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 " + line + "\r\n")) << out;
    }
}

TEST(response_head, dates_are_in_the_imf_fixdate_form) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The current time can't be compared with a fixed text, but the form always has 29 characters.
    EXPECT_EQ(http_date_now().size(), 29u);
}
