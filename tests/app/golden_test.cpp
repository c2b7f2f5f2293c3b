// Every route's whole answer (status line, headers, body) against the fixtures,
// compared byte for byte with its golden file in tests/golden/. What changes
// from one run to the next is masked: the Date header, and in /metrics the
// durations (and so its Content-Length). After an intended change, rewrite
// the goldens with NIMBREL_UPDATE_GOLDEN=1 and read their diff.
#include "http/gzip.hpp"
#include "tests/support/fake_docker.hpp"
#include "tests/support/fake_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/floors.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kGoldenDir = std::string(TESTS_DIR) + "/golden";

// Unset, empty and "0" all mean compare; any other value, even "no", rewrites the goldens.
bool updating() {
    const char* update = std::getenv("NIMBREL_UPDATE_GOLDEN");
    return update && *update && std::string(update) != "0";
}

// Read in binary, as the goldens are written, so that the CRLF line ends of the head stay as they
// are. A file that cannot be opened gives an empty text, so the caller checks that it exists
// first.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replace_header(std::string head, const std::string& name, const std::string& value) {
    // The pattern begins with the line break before the header, so a Date header does not match
    // the end of a longer header name. The name is used as a regex and the value as a replacement
    // format, where a $ would have a special meaning.
    return std::regex_replace(head, std::regex("\r\n" + name + ": [^\r]*"), "\r\n" + name + ": " + value);
}

// The answer as its golden file holds it: the head with its varying values
// masked, then the body (expanded when gzip-compressed, or only its size for
// the documentation's third-party files).
enum class Body { as_is, metrics, gunzip_metrics, size_only };

std::string masked(const std::string& answer, Body body_kind) {
    const auto head_end = answer.find("\r\n\r\n");
    // An answer without the blank line after its head is returned unmasked, so that it shows up as
    // a difference.
    if (head_end == std::string::npos) return answer;
    std::string head = replace_header(answer.substr(0, head_end), "Date", "<date>");
    std::string body = answer.substr(head_end + 4);
    auto mask_durations = [](const std::string& text) {
        // The first group keeps the metric name and its labels, so only the number is masked and a
        // missing or renamed source still changes the golden.
        return std::regex_replace(text, std::regex("(nimbrel_source_duration_seconds\\{[^}]*\\}) \\S+\n"),
                                  "$1 <seconds>\n");
    };
    switch (body_kind) {
        case Body::as_is: break;
        case Body::metrics:
            // Durations are written with a varying number of digits, so the length of the body
            // varies with them.
            head = replace_header(head, "Content-Length", "<length>");
            body = mask_durations(body);
            break;
        case Body::gunzip_metrics:
            head = replace_header(head, "Content-Length", "<length>");
            // Expanded before masking, since the durations cannot be found in the compressed
            // bytes. The first line sets this golden's body apart from the plain one.
            body = "<gzip of>\n" + mask_durations(gunzip(body));
            break;
        // Only a change of size is noticed in the body; the head is still compared in full apart
        // from the Date.
        case Body::size_only: body = "<" + std::to_string(body.size()) + " bytes>\n"; break;
    }
    return head + "\r\n\r\n" + body;
}

struct Case {
    std::string name;  // the golden file's name, without ".http"
    std::string target;
    std::string method = "GET";
    std::string extra_headers = "";
    Body body = Body::as_is;
};

}  // namespace

TEST(golden, every_route_answers_its_golden_bytes) {
    // The fakes are declared before the server, so they are destroyed after it and are there for
    // as long as it answers.
    FakeDocker docker;
    docker.set("stats.out", canned("stats_web_db.out"));
    docker.set("info.out", canned("info.json"));
    FakeEngine engine;
    Sources sources = proc_fixture("normal");
    sources.state_dir = fixture_path("arraymgr/realistic");
    sources.docker = docker.tool();
    sources.docker_api = {engine.socket_path(), {}};
    TestServer server(make_routes(sources));

    const std::string gzip = "Accept-Encoding: gzip\r\n";
    // The order of the Docker cases matters, because the run counts at the end depend on which
    // answers can reuse an earlier run.
    const std::vector<Case> cases = {
        {"cpu", "/api/cpu"},
        {"disks", "/api/disks"},
        {"disk_disk1", "/api/disk/disk1"},
        {"disk_not_found", "/api/disk/disk9"},
        {"shares", "/api/shares"},
        {"share_media", "/api/share/media"},
        {"share_not_found", "/api/share/nope"},
        {"ram", "/api/ram"},
        {"loadavg", "/api/loadavg"},
        {"uptime", "/api/uptime"},
        {"docker_containers", "/api/docker/containers"},
        {"docker_container_web", "/api/docker/container/web"},
        {"docker_container_not_found", "/api/docker/container/WEB"},
        {"docker_info", "/api/docker/info"},
        {"docker_containers_again", "/api/docker/containers"},  // after info: runs again, same bytes
        {"metrics", "/metrics", "GET", "", Body::metrics},
        {"metrics_gzip", "/metrics", "GET", gzip, Body::gunzip_metrics},
        {"disks_gzip_asked", "/api/disks", "GET", gzip},
        {"openapi", "/openapi.json"},
        {"health", "/api/health"},
        {"status_page_gzip", "/", "GET", gzip, Body::size_only},
        {"status_page_plain", "/", "GET", "", Body::size_only},
        {"docs", "/docs"},
        {"docs_css_gzip", "/docs/swagger-ui.css", "GET", gzip, Body::size_only},
        {"docs_css_plain", "/docs/swagger-ui.css", "GET", "", Body::size_only},
        {"post_ram", "/api/ram", "POST"},
        {"unknown_path", "/api/nothing"},
        {"trailing_slash", "/api/disks/"},
        {"bad_target", "/api/disk/%zz"},
    };
    fs::create_directories(kGoldenDir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connection: close makes the server end the connection after its answer, so the exchange
        // has a clear end.
        const std::string answer = raw_exchange(
            server.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.extra_headers + "Connection: close\r\n\r\n");
        const std::string got = masked(answer, c.body);
        const fs::path golden = fs::path(kGoldenDir) / (c.name + ".http");
        if (updating()) {
            std::ofstream(golden, std::ios::binary) << got;
            // An updating run compares no answers with the goldens, so it passes even when they
            // change; the diff is the check then.
            continue;
        }
        // A missing golden ends the test at once, while a difference below lets the other cases
        // run on.
        ASSERT_TRUE(fs::exists(golden)) << golden << " is missing: run with NIMBREL_UPDATE_GOLDEN=1 to write it";
        EXPECT_EQ(got, read_file(golden)) << "differs from " << golden;
    }
    // Four cases ask for containers, yet stats is expected to run only twice: adding, removing or
    // moving a Docker case can change these counts.
    EXPECT_EQ(docker.run_count("stats"), 2u);
    EXPECT_EQ(docker.run_count("info"), 1u);
}
