// The "/docs" page and its embedded files over HTTP, and the page in a real browser.
// (How a body is compressed and what Accept-Encoding takes: gzip_test.)
#include "http/docs.hpp"
#include "http/gzip.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#include "tests/support/floors.hpp"

namespace {

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HttpResult get_with(std::uint16_t port, const std::string& target, const std::string& accept_encoding) {
    return parse_answer(raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " +
                                               accept_encoding + "\r\nConnection: close\r\n\r\n"));
}

struct DocsFileCase {
    const char* file;
    const char* content_type;
};

const DocsFileCase kFiles[] = {
    {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
    {"swagger-ui.css", "text/css; charset=utf-8"},
    {"favicon-32x32.png", "image/png"},
};

// Every route reads fixtures, never the machine's own files.
Sources fixtures() {
    Sources sources = proc_fixture("normal");
    sources.state_dir = fixture_path("arraymgr/realistic");
    return sources;
}

}  // namespace

class docs : public ::testing::Test {
protected:
    TestServer server_{make_routes(fixtures())};
    std::uint16_t port() { return server_.port(); }
};

TEST_F(docs, page_runs_the_ui_on_the_api_description_and_refers_only_to_the_service) {
    auto page = http_get(port(), "/docs");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(R"(url: "/openapi.json")"), std::string::npos);
    // The UI fetches a validator badge from outside unless this is null.
    EXPECT_NE(page.body.find("validatorUrl: null"), std::string::npos);
    std::regex reference(R"re((?:src|href)="([^"]*)")re");
    int references = 0;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), reference), end; it != end; ++it, ++references) {
        std::string target = (*it)[1];
        EXPECT_TRUE(target.starts_with("/docs/")) << target;
        EXPECT_EQ(http_get(port(), target).status, 200) << target;
    }
    EXPECT_EQ(references, 3);
    EXPECT_EQ(page.body.find("//"), std::string::npos) << "no address of another host on the page";
}

TEST_F(docs, files_are_the_third_party_files_gzipped_or_expanded_as_the_client_accepts) {
    for (const auto& c : kFiles) {
        // The script is kept compressed in the tree; the others as they are.
        const std::string kept = std::string(SWAGGER_UI_DIR) + "/" + c.file;
        std::string original = std::filesystem::exists(kept) ? read_bytes(kept) : gunzip(read_bytes(kept + ".gz"));
        ASSERT_FALSE(original.empty()) << c.file;
        std::string target = std::string("/docs/") + c.file;

        auto gzipped = get_with(port(), target, "gzip, deflate, br");
        ASSERT_EQ(gzipped.status, 200) << c.file;
        EXPECT_EQ(gzipped.headers["content-type"], c.content_type);
        EXPECT_EQ(gzipped.headers["content-encoding"], "gzip");
        EXPECT_EQ(gzipped.headers["vary"], "Accept-Encoding");
        EXPECT_TRUE(gunzip(gzipped.body) == original) << c.file;

        for (auto* accept : {"", "identity", "gzip;q=0, deflate", "br"}) {
            auto plain = accept[0] ? get_with(port(), target, accept) : http_get(port(), target);
            ASSERT_EQ(plain.status, 200) << c.file << " " << accept;
            EXPECT_EQ(plain.headers["content-type"], c.content_type);
            EXPECT_EQ(plain.headers.count("content-encoding"), 0u) << c.file << " " << accept;
            EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
            EXPECT_TRUE(plain.body == original) << c.file << " " << accept;
        }
    }
}

TEST_F(docs, other_paths_and_methods_are_refused_and_the_api_stays_json) {
    EXPECT_EQ(http_get(port(), "/docs", "POST").status, 405);
    EXPECT_EQ(http_get(port(), "/docs/swagger-ui.css", "DELETE").status, 405);
    for (auto* target : {"/docs/", "/docs/index.html", "/docs/swagger-ui.css.map", "/docsx", "/docs/../openapi.json"}) {
        auto answer = http_get(port(), target);
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.headers["content-type"], "application/json") << target;
    }
    auto ram = get_with(port(), "/api/ram", "gzip");
    EXPECT_EQ(ram.headers["content-type"], "application/json");
    EXPECT_EQ(ram.headers.count("content-encoding"), 0u);
    EXPECT_EQ(ram.headers.count("vary"), 0u);
}

// Chromium, driven by playwright-core (tests/docs, installed by ./test with npm ci),
// on the real server: every route of the description is shown and /api/ram is tried.
TEST_F(docs, a_browser_shows_every_route_and_tries_one) {
    std::string url = "http://127.0.0.1:" + std::to_string(port());
    auto result = run_program("node", {std::string(DOCS_CHECK_DIR) + "/check_docs_page.js", url, DOCS_SCREENSHOT},
                              100000);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::cout << result.out;  // how many routes the page showed, and where the screenshot is
    EXPECT_NE(result.out.find("/api/ram tried: 200"), std::string::npos) << result.out << result.err;
}
