/*
 * Gives out the gzip-compressed status page linked into the binary, as raw bytes or wrapped in an
 * answer.
 */
#include "app/status_page.hpp"

#include "http/embedded_file.hpp"

namespace nimbrel::app {

// Made by app/CMakeLists.txt from app/status_page/.
asm(EMBEDDED_FILE(status_page_html_gz, STATUS_PAGE_GZ));
DECLARE_EMBEDDED_FILE(status_page_html_gz);

std::string_view status_page_gzipped() {
    return http::embedded_bytes(status_page_html_gz, status_page_html_gz_size);
}

// The body is a view of the embedded bytes, which last as long as the process.
http::Answer status_page_answer() {
    return {.content_type = kStatusPageContentType, .content_encoding = "gzip", .static_body = status_page_gzipped()};
}

}  // namespace nimbrel::app
