/*
 * Serves the documentation page and its three UI files out of the binary itself. The assembler
 * blocks put the compressed files into read-only data, docs_files ties each to its URL path and
 * content type, and docs_answer looks the path up there. A client that takes gzip gets the stored
 * bytes as they are; for any other, gunzip expands them anew on each request. A further file needs
 * an assembler block, its two extern declarations, an entry in docs_files and a larger array
 * count.
 */
#include "app/docs.hpp"

#include "app/app_info.hpp"

#include <boost/beast/zlib/inflate_stream.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

// The gzip-compressed UI files, put into the read-only data by the assembler at
// build time (app/CMakeLists.txt makes DOCS_ASSETS_DIR/*.gz). Each is a start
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
// C linkage keeps the names equal to the assembler's labels. They are arrays because a label is
// the address of the first byte; declared as a pointer, the file's first eight bytes would be read
// as an address.
extern const unsigned char docs_swagger_ui_css[], docs_swagger_ui_bundle_js[], docs_favicon_png[];
extern const std::uint64_t docs_swagger_ui_css_size, docs_swagger_ui_bundle_js_size, docs_favicon_png_size;
}

namespace {

std::string_view bytes(const unsigned char* start, std::uint64_t size) {
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(size)};
}

struct DocsFile {
    std::string_view path;
    std::string_view content_type;
    std::string_view gzipped;
};

// The views point into the binary's read-only data, so they copy nothing and stay valid as long as
// the program runs.
const std::array<DocsFile, 3>& docs_files() {
    static const std::array<DocsFile, 3> files{{
        {"/docs/swagger-ui.css", "text/css; charset=utf-8", bytes(docs_swagger_ui_css, docs_swagger_ui_css_size)},
        {"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8",
         bytes(docs_swagger_ui_bundle_js, docs_swagger_ui_bundle_js_size)},
        {"/docs/favicon-32x32.png", "image/png", bytes(docs_favicon_png, docs_favicon_png_size)},
    }};
    return files;
}

// validatorUrl null: the UI would otherwise show a badge fetched from an outside validator.
const std::string& docs_page() {
    // Built on the first call and kept. The title goes into the HTML as it stands, so it must hold
    // no markup characters.
    static const std::string page = std::string(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)") + kTitle + R"(</title>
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
    return page;
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    // Text of blanks alone ends here, so the second search below always finds a character: " gzip
    // " has first 1 and last 4, hence length 4.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A q value of zero: "0", "0.", "0.0" up to "0.000".
bool is_zero_weight(std::string_view q) {
    if (q.empty() || q[0] != '0') return false;
    if (q.size() == 1) return true;
    // For "0." the search starts at the end and finds nothing, so it is zero; "0.001" finds the 1
    // and is not; "00" fails on the missing dot.
    return q[1] == '.' && q.find_first_not_of('0', 2) == std::string_view::npos;
}

}  // namespace

// Splits the value at commas and each item at semicolons. An item naming gzip decides over "*" in
// either order: "gzip;q=0, *" gives false, "*;q=0, gzip" gives true. If gzip is named twice the
// last one counts, and an empty value takes no gzip.
bool accepts_gzip(std::string_view accept_encoding) {
    bool gzip = false, any = false, gzip_named = false;
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        // The case of no further comma is handled apart because npos + 1 is 0: substr would give
        // the same text again and the loop would not end. The parameters below are cut the same
        // way.
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);

        auto semicolon = item.find(';');
        std::string_view coding = trim(item.substr(0, semicolon));
        bool refused = false;
        for (std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
             !params.empty();) {
            auto next = params.find(';');
            std::string_view param = trim(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                refused = is_zero_weight(trim(param.substr(2)));
        }
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
            gzip_named = true;
            gzip = !refused;
        } else if (coding == "*") {
            any = !refused;
        }
    }
    return gzip_named ? gzip : any;
}

std::string gunzip(std::string_view compressed) {
    // Header: magic 1f 8b, method 8 (deflate), no flags, then mtime, xfl, os.
    // Trailer: CRC-32, then the content's length modulo 2^32, little-endian.
    constexpr std::size_t kHeader = 10, kTrailer = 8;
    // The length is tested first, which keeps the indexes after it in range. The flags must be
    // zero because an optional field, such as a file name, would sit after the ten bytes and move
    // the start of the data.
    if (compressed.size() < kHeader + kTrailer || static_cast<unsigned char>(compressed[0]) != 0x1f ||
        static_cast<unsigned char>(compressed[1]) != 0x8b || compressed[2] != 8 || compressed[3] != 0)
        throw std::runtime_error("not a plain gzip member");
    // Reads the last four bytes from the highest down: 00 01 00 00 gives 256.
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i)
        size = size << 8 | static_cast<unsigned char>(compressed[compressed.size() - kTrailer + 4 + i]);

    namespace zlib = boost::beast::zlib;
    zlib::inflate_stream inflater;
    // inflate_stream reads bare deflate data, which is why header and trailer are cut off below.
    // 15 window bits are 32 KB, the largest window deflate can use.
    inflater.reset(15);
    zlib::z_params z;
    z.next_in = compressed.data() + kHeader;
    z.avail_in = compressed.size() - kHeader - kTrailer;
    std::string out;
    boost::beast::error_code ec;
    while (!ec) {
        const std::size_t done = out.size();
        out.resize(done + 64 * 1024);
        // Set again each round, since the resize may have moved the buffer.
        z.next_out = out.data() + done;
        z.avail_out = out.size() - done;
        inflater.write(z, zlib::Flush::sync, ec);
        // Drops the part not filled. This must also run in the round that sets ec, because the
        // last bytes come together with end_of_stream.
        out.resize(out.size() - z.avail_out);
        if (!ec && z.avail_out != 0 && z.avail_in == 0) break;  // input used up before its end
    }
    // Here end_of_stream is the success. Leaving through the break keeps ec clear, so a stream cut
    // short throws as well.
    if (ec != zlib::error::end_of_stream || static_cast<std::uint32_t>(out.size()) != size)
        throw std::runtime_error("damaged gzip member");
    return out;
}

// Looks in the same table as docs_answer, so a path accepted here does not end in its 404.
bool is_docs_path(std::string_view path) {
    return path == kDocsPath || std::ranges::any_of(docs_files(), [path](const auto& f) { return f.path == path; });
}

Answer docs_answer(std::string_view path, std::string_view accept_encoding) {
    if (path == kDocsPath) return Answer{.body = docs_page(), .content_type = "text/html; charset=utf-8"};
    for (const auto& file : docs_files()) {
        if (path != file.path) continue;
        // Set for both forms, as a shared cache must not hand the compressed one to a client that
        // cannot read it.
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
