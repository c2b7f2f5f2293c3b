#pragma once

#include "app/dispatch.hpp"

#include <string>
#include <string_view>

// The interactive API documentation: "/docs" is a page of our own that runs the
// Swagger UI files embedded in the binary (third_party/swagger-ui-dist) on
// "/openapi.json". Nothing on it comes from outside the service.
inline constexpr std::string_view kDocsPath = "/docs";

// "/docs" and the paths of its files.
bool is_docs_path(std::string_view path);

// The answer for one of those paths. The files are kept gzip-compressed: they
// are sent so to a client whose Accept-Encoding takes gzip, expanded for any other.
Answer docs_answer(std::string_view path, std::string_view accept_encoding);

// Whether an Accept-Encoding value takes gzip ("gzip" or "*" without q=0).
bool accepts_gzip(std::string_view accept_encoding);

// The content of a gzip member as gzip -n writes it (no name, no extra fields).
std::string gunzip(std::string_view compressed);
