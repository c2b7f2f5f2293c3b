#pragma once

#include "http/answer.hpp"

#include <string>
#include <string_view>

namespace nimbrel::http {

// The interactive API documentation: "/docs" is a page of our own that runs the
// Swagger UI files embedded in the binary (third_party/swagger-ui-dist) on
// "/openapi.json". Nothing on it comes from outside the service.
inline constexpr std::string_view kDocsPath = "/docs";
inline constexpr std::string_view kDocsContentType = "text/html; charset=utf-8";

// The page at "/docs", titled with the service's title.
std::string docs_page(std::string_view title);

// "/docs" and the paths of its files.
bool is_docs_path(std::string_view path);

// The answer for the path of one of the UI's files: its bytes as they are
// stored, gzip-compressed (the encoding step expands them for a client
// without gzip).
Answer docs_file_answer(std::string_view path);

}  // namespace nimbrel::http
