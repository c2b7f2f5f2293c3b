#include "http/docs.hpp"

#include "http/gzip.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

// The gzip-compressed UI files, put into the read-only data by the assembler at
// build time (http/CMakeLists.txt makes DOCS_ASSETS_DIR/*.gz). Each is a start
// label and a 64-bit size.
#define DOCS_ASSET(symbol, file)                                   \
    ".section .rodata\n"                                           \
    ".balign 16\n"                                                 \
    ".hidden " #symbol "\n"                                        \
    ".globl " #symbol "\n" #symbol ":\n"                           \
    ".incbin \"" DOCS_ASSETS_DIR "/" file ".gz\"\n" #symbol "_end:\n" \
    ".balign 8\n"                                                  \
    ".hidden " #symbol "_size\n"                                   \
    ".globl " #symbol "_size\n" #symbol "_size:\n"                 \
    ".quad " #symbol "_end - " #symbol "\n"                        \
    ".previous\n"

asm(DOCS_ASSET(docs_swagger_ui_css, "swagger-ui.css"));
asm(DOCS_ASSET(docs_swagger_ui_bundle_js, "swagger-ui-bundle.js"));
asm(DOCS_ASSET(docs_favicon_png, "favicon-32x32.png"));

extern "C" {
extern const unsigned char docs_swagger_ui_css[], docs_swagger_ui_bundle_js[], docs_favicon_png[];
extern const std::uint64_t docs_swagger_ui_css_size, docs_swagger_ui_bundle_js_size, docs_favicon_png_size;
}

namespace nimbrel::http {

namespace {

std::string_view bytes(const unsigned char* start, std::uint64_t size) {
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(size)};
}

struct DocsFile {
    std::string_view path;
    std::string_view content_type;
    std::string_view gzipped;
};

const std::array<DocsFile, 3>& docs_files() {
    static const std::array<DocsFile, 3> files{{
        {"/docs/swagger-ui.css", "text/css; charset=utf-8", bytes(docs_swagger_ui_css, docs_swagger_ui_css_size)},
        {"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8",
         bytes(docs_swagger_ui_bundle_js, docs_swagger_ui_bundle_js_size)},
        {"/docs/favicon-32x32.png", "image/png", bytes(docs_favicon_png, docs_favicon_png_size)},
    }};
    return files;
}

}  // namespace

// validatorUrl null: the UI would otherwise show a badge fetched from an outside validator.
std::string docs_page(std::string_view title) {
    return std::string(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)") + std::string(title) + R"(</title>
<link rel="stylesheet" href="/docs/swagger-ui.css">
<link rel="icon" type="image/png" href="/docs/favicon-32x32.png">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "/openapi.json",
  dom_id: "#swagger-ui",
  presets: [SwaggerUIBundle.presets.apis],
  layout: "BaseLayout",
  deepLinking: true,
  validatorUrl: null
});
</script>
</body>
</html>
)";
}

bool is_docs_path(std::string_view path) {
    return path == kDocsPath || std::ranges::any_of(docs_files(), [path](const auto& f) { return f.path == path; });
}

Answer docs_file_answer(std::string_view path, std::string_view accept_encoding) {
    for (const auto& file : docs_files()) {
        if (path != file.path) continue;
        Answer answer{.content_type = file.content_type, .varies_with_encoding = true};
        if (accepts_gzip(accept_encoding)) {
            answer.body = file.gzipped;
            answer.content_encoding = "gzip";
        } else {
            answer.body = gunzip(file.gzipped);
        }
        return answer;
    }
    return detail_answer(404, "Not Found");
}

}  // namespace nimbrel::http
