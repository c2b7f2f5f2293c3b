#pragma once

#include <string>
#include <string_view>

namespace nimbrel::http {

inline constexpr std::string_view kJsonContentType = "application/json";

// A status and a body (JSON unless said otherwise), ready for the HTTP layer.
struct Answer {
    unsigned status = 200;
    std::string body{};
    bool allow_get = false;  // a 405 carries "Allow: GET"
    std::string_view content_type = kJsonContentType;
    std::string_view content_encoding{};  // "gzip" for a compressed body, empty for none
    bool varies_with_encoding = false;  // the body depends on Accept-Encoding ("Vary")
    std::string_view cache_control{};   // a Cache-Control value ("no-store"), empty for none
    std::string extra_headers{};  // further header lines, "\r\nName: value" each
    // Bytes that live as long as the service (embedded in the binary): the
    // body, sent from where they are, in place of `body`.
    std::string_view static_body{};

    std::string_view bytes() const { return static_body.empty() ? std::string_view(body) : static_body; }
};

// The error answer: `status` with the body {"detail": detail}; a 405 carries "Allow: GET".
Answer detail_answer(unsigned status, std::string_view detail);

}  // namespace nimbrel::http
