/*
 * Serves the API documentation from bytes linked into the binary. The assembler places three
 * gzip-compressed files in read-only data, and one table pairs them with their URL paths and
 * content types for both the path check and the answers. The HTML page is built apart from that
 * table and repeats its paths, so a path changed in one must change in the other.
 */
#include "http/docs.hpp"

#include "http/embedded_file.hpp"

#include <algorithm>
#include <array>

// The gzip-compressed UI files (http/CMakeLists.txt makes DOCS_ASSETS_DIR/*.gz).
asm(EMBEDDED_FILE(docs_swagger_ui_css, DOCS_ASSETS_DIR "/swagger-ui.css.gz"));
asm(EMBEDDED_FILE(docs_swagger_ui_bundle_js, DOCS_ASSETS_DIR "/swagger-ui-bundle.js.gz"));
asm(EMBEDDED_FILE(docs_favicon_png, DOCS_ASSETS_DIR "/favicon-32x32.png.gz"));
// Declared outside the namespace, as C names, to match the plain labels the assembler emits.
DECLARE_EMBEDDED_FILE(docs_swagger_ui_css);
DECLARE_EMBEDDED_FILE(docs_swagger_ui_bundle_js);
DECLARE_EMBEDDED_FILE(docs_favicon_png);

namespace nimbrel::http {

namespace {

struct DocsFile {
    std::string_view path;
    std::string_view content_type;
    std::string_view gzipped;
};

// Built on the first call, as the sizes are read from the embedded data at run time.
const std::array<DocsFile, 3>& docs_files() {
    static const std::array<DocsFile, 3> files{{
        {"/docs/swagger-ui.css", "text/css; charset=utf-8",
         embedded_bytes(docs_swagger_ui_css, docs_swagger_ui_css_size)},
        {"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8",
         embedded_bytes(docs_swagger_ui_bundle_js, docs_swagger_ui_bundle_js_size)},
        {"/docs/favicon-32x32.png", "image/png", embedded_bytes(docs_favicon_png, docs_favicon_png_size)},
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

Answer docs_file_answer(std::string_view path) {
    // The body is a view of the embedded bytes, not a copy; marking it gzip lets encode() expand
    // it for a client without gzip. "/docs" is not in the table, so it gives 404 here although
    // is_docs_path() accepts it.
    for (const auto& file : docs_files())
        if (path == file.path)
            return {.content_type = file.content_type, .content_encoding = "gzip", .static_body = file.gzipped};
    return detail_answer(404, "Not Found");
}

}  // namespace nimbrel::http
