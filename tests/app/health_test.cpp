// "/api/health" through the real server on loopback over fixture state files,
// its thresholds against the shipped alert rules, and the status page "/" over HTTP.
#include "app/status_page.hpp"
#include "http/gzip.hpp"
#include "statefiles/health.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

namespace {

// Only the state directory is swapped; the proc side stays the "normal" fixture, so a verdict
// differs between cases through the array's files alone. The closing slash is added here, so
// callers pass a bare directory name.
Sources state_fixture(const std::string& dir) {
    Sources sources = proc_fixture("normal");
    sources.state_dir = fixture_path("arraymgr/" + dir + "/");
    return sources;
}

// The request is written by hand so that the test chooses Accept-Encoding itself and gets the body
// still encoded. "Connection: close" asks the server to end the connection after this one answer.
HttpResult get_with(std::uint16_t port, const std::string& target, const std::string& accept_encoding) {
    return parse_answer(raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " +
                                               accept_encoding + "\r\nConnection: close\r\n\r\n"));
}

// Nothing is escaped, so the arguments must hold no quote or backslash. The key order and the lack
// of spaces count too, as bodies are compared as text: ("disk", "cache", "1 error") gives
// {"kind":"disk","name":"cache","problem":"1 error"}.
std::string problem(const char* kind, const char* name, const char* text) {
    return std::string(R"({"kind":")") + kind + R"(","name":")" + name + R"(","problem":")" + text + R"("})";
}

std::string unhealthy(std::initializer_list<std::string> problems) {
    std::string body = R"({"healthy":false,"problems":[)";
    // The body ends in '[' only before the first problem, since each problem ends in '}'. So the
    // first gets no comma and each later one does.
    for (const auto& p : problems) body += (body.back() == '[' ? "" : ",") + p;
    return body + "]}";
}

const std::string kHealthy = R"({"healthy":true,"problems":[]})";

}  // namespace

TEST(health, answers_the_verdict_of_each_fixture_200_when_healthy_503_when_not) {
    struct Case {
        const char* fixture;
        unsigned status;
        std::string body;
    };
    // Named strings, because problem() takes char pointers: they outlive the table that is built
    // from them. The second text is what the system says when a directory is opened and read as a
    // file.
    const std::string no_file = "file not found", a_directory = "cannot be read: Is a directory";
    // Whole bodies are expected, so the order of the problems is checked as well as their wording:
    // disks.ini, shares.ini, cpuload.ini when files fail. The wording has its own edges: "1 error"
    // but "3 errors", and a percentage keeps its decimal even when it is 95.0.
    const Case cases[] = {
        // At 50 °C and exactly 90 % full, an empty slot, a spun-down disk and an empty share: healthy.
        {"health/healthy", 200, kHealthy},
        {"health/disk_not_ok", 503, unhealthy({problem("disk", "disk2", "status is DISK_DSBL")})},
        {"health/disk_errors", 503, unhealthy({problem("disk", "cache", "3 errors")})},
        {"health/disk_hot", 503, unhealthy({problem("disk", "disk1", "temperature is 51 °C (over 50 °C)")})},
        {"health/disk_full", 503, unhealthy({problem("disk", "cache", "93.5 % full (over 90 %)")})},
        {"health/share_full", 503, unhealthy({problem("share", "media", "95.0 % full (over 90 %)")})},
        {"health/no_shares_file", 503, unhealthy({problem("file", "shares.ini", "file not found")})},
        // Several at once, each disk's in its order, then the shares'.
        {"health/several", 503,
         unhealthy({problem("disk", "disk2", "status is DISK_DSBL"), problem("disk", "cache", "1 error"),
                    problem("disk", "cache", "temperature is 55 °C (over 50 °C)"),
                    problem("share", "media", "95.0 % full (over 90 %)")})},
        {"missing", 503,
         unhealthy({problem("file", "disks.ini", no_file.c_str()), problem("file", "shares.ini", no_file.c_str()),
                    problem("file", "cpuload.ini", no_file.c_str())})},
        {"unreadable", 503,
         unhealthy({problem("file", "disks.ini", a_directory.c_str()),
                    problem("file", "shares.ini", a_directory.c_str()),
                    problem("file", "cpuload.ini", a_directory.c_str())})},
        // A file the routes cannot read either: bytes that are not UTF-8.
        {"not_utf8", 503,
         unhealthy({problem("file", "disks.ini", "cannot be read: 'utf-8' codec can't decode byte 0xe9 in position 17"),
                    problem("file", "shares.ini", no_file.c_str()), problem("file", "cpuload.ini", no_file.c_str())})},
        // The realistic array: a disk with errors, names as the routes give them.
        {"realistic", 503, unhealthy({problem("disk", "disk2", "3 errors")})},
        {"array_30_disks", 503,
         unhealthy({problem("disk", "parity2", "95.6 % full (over 90 %)"),
                    problem("disk", "disk11", "92.2 % full (over 90 %)"),
                    problem("share", "photos", "96.4 % full (over 90 %)")})},
    };
    // Set up before the first server and destroyed after the last, so it covers the lines of every
    // case, those of starting and stopping included.
    LogCapture log;
    for (const auto& c : cases) {
        // A server's state directory is fixed when its routes are made, so each case gets its own;
        // it goes at the end of the round.
        TestServer server(make_routes(state_fixture(c.fixture)));
        auto answer = http_get(server.port(), "/api/health");
        // The table holds an unsigned status and the client a signed one; the cast keeps the
        // comparison between equal types.
        EXPECT_EQ(answer.status, static_cast<int>(c.status)) << c.fixture;
        EXPECT_EQ(answer.body, c.body) << c.fixture;
        EXPECT_EQ(answer.headers["content-type"], "application/json") << c.fixture;
        // A cached answer could show a monitor an old verdict, so the header is required on
        // healthy and failing answers alike.
        EXPECT_EQ(answer.headers["cache-control"], "no-store") << c.fixture;
    }
    // The verdict says what failed; a monitor polling a broken NAS fills no log.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(" - ERROR - "), std::string::npos) << line;
}

TEST(health, is_a_get_route_that_reads_the_files_afresh) {
    TestServer server(make_routes(state_fixture("health/healthy")));
    // The path exists but not for this method, hence 405 and not 404.
    EXPECT_EQ(http_get(server.port(), "/api/health", "POST").status, 405);
    // An unknown query parameter is ignored here, unlike on a route that checks its query.
    EXPECT_EQ(http_get(server.port(), "/api/health?x=1").body, kHealthy);
    // A closing slash makes another path, which no route has.
    EXPECT_EQ(http_get(server.port(), "/api/health/").status, 404);
}

// Each request judges the files' bytes of its moment, as they change, go and come back.
TEST(health, judges_the_bytes_of_each_request_as_the_files_change) {
    namespace fs = std::filesystem;
    // The process id keeps test programs running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("health_kept_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path healthy = fixture_path("arraymgr/health/healthy");
    // Copies, because the steps below rewrite and delete them. A run that died before its clean-up
    // may have left files under the same process id; overwriting replaces those instead of
    // failing.
    for (const char* file : {"disks.ini", "shares.ini", "cpuload.ini"})
        fs::copy_file(healthy / file, dir / file, fs::copy_options::overwrite_existing);
    // Binary mode keeps the bytes as they are, so that writing them back restores the very same
    // file.
    auto text_of = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string disks = text_of(healthy / "disks.ini"), shares = text_of(healthy / "shares.ini");
    std::string erring = disks;  // the same size: the parity disk counts 4 errors
    // The text numErrors="0" is 13 characters long and so is its replacement, which keeps the
    // file's size: a change noticed by size alone would be missed. Only the first match is
    // replaced. If the fixture no longer had it, find would give npos and replace would throw, so
    // the test cannot pass by accident.
    erring.replace(erring.find("numErrors=\"0\""), 13, "numErrors=\"4\"");
    Sources sources = proc_fixture("normal");
    sources.state_dir = dir.string() + "/";
    // One server for all the steps: anything it kept from an earlier request would show up as a
    // wrong answer in a later one.
    TestServer server(make_routes(sources));

    const std::string errors = unhealthy({problem("disk", "parity", "4 errors")});
    const std::string no_shares = unhealthy({problem("file", "shares.ini", "file not found")});
    // The steps depend on their order, as each starts from the files the one before left. A step
    // without a file asks again with nothing changed, so both the first answer after a change and
    // a repeated one are checked.
    const struct {
        const char* file;                 // written before the request, or nullptr
        std::optional<std::string> text;  // its bytes; none: removed
        int status;
        std::string body;
    } steps[] = {
        {nullptr, {}, 200, kHealthy},
        {nullptr, {}, 200, kHealthy},
        {"disks.ini", erring, 503, errors},
        {nullptr, {}, 503, errors},
        {"disks.ini", disks, 200, kHealthy},
        {"shares.ini", std::nullopt, 503, no_shares},
        {nullptr, {}, 503, no_shares},
        {"disks.ini", erring, 503, unhealthy({problem("disk", "parity", "4 errors"),
                                              problem("file", "shares.ini", "file not found")})},
        {"shares.ini", shares, 503, errors},
        {"disks.ini", disks, 200, kHealthy},
    };
    int n = 0;
    for (const auto& step : steps) {
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the request goes out. Opening it empties an existing file and creates a
        // removed one.
        if (step.file && step.text) std::ofstream(dir / step.file, std::ios::binary) << *step.text;
        if (step.file && !step.text) fs::remove(dir / step.file);
        auto answer = http_get(server.port(), "/api/health");
        // EXPECT and not ASSERT: a wrong answer is reported, and the loop still goes on to the
        // removal of the directory.
        EXPECT_EQ(answer.status, step.status) << "step " << n;
        EXPECT_EQ(answer.body, step.body) << "step " << n;
        EXPECT_EQ(answer.headers["cache-control"], "no-store") << "step " << n;
        ++n;
    }
    fs::remove_all(dir);
}

// The verdict and the alert rules flag the same disks and shares.
TEST(health, thresholds_are_those_of_the_shipped_alert_rules) {
    std::ifstream in(PROMETHEUS_RULES);
    const std::string rules{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that cannot be opened reads as empty; stopping here names the path instead of failing
    // once for each alert.
    ASSERT_FALSE(rules.empty()) << PROMETHEUS_RULES;
    // Gives the number an alert compares with. Both arguments go into the pattern unescaped, so
    // they must hold no regex characters.
    auto threshold = [&](const std::string& alert, const std::string& left) {
        std::smatch m;
        // The expr line must follow the alert's name directly, with only comment lines between, so
        // a match cannot run on into the next rule. An expression ending in "> 50" gives 50.0.
        const std::regex expr("- alert: " + alert + "\\n(?:\\s*#.*\\n)*\\s*expr: " + left + " > ([0-9.]+)\\n");
        EXPECT_TRUE(std::regex_search(rules, m, expr)) << alert;
        // The lambda returns a value, so it cannot use ASSERT. With no match it gives -1, which no
        // threshold equals, and the caller's comparison fails too.
        return m.empty() ? -1.0 : std::stod(m[1]);
    };
    EXPECT_EQ(threshold("NimbrelDiskHot", "nimbrel_disk_temperature_celsius"), static_cast<double>(kHotDiskCelsius));
    // The rules compare a ratio where the verdict's text shows a percentage: 0.9 is 90 %. Exact
    // equality works because the same decimal read from text and written in code gives the same
    // double.
    EXPECT_EQ(threshold("NimbrelDiskFull", "nimbrel_disk_used_bytes / nimbrel_disk_size_bytes"), kFullRatio);
    EXPECT_EQ(threshold("NimbrelShareFull", "nimbrel_share_used_bytes / nimbrel_share_size_bytes"), kFullRatio);
    // This rule has no "greater than", so its text is looked for as it stands. The newline makes
    // sure that no further condition follows.
    EXPECT_NE(rules.find("expr: nimbrel_disk_ok == 0\n"), std::string::npos);
}

TEST(status_page, is_one_html_file_sent_gzipped_or_expanded_within_its_budget) {
    TestServer server(make_routes(state_fixture("health/healthy")));
    // The reference for both forms: the compressed answer must be these bytes, the plain one what
    // they expand to.
    const std::string kept(status_page_gzipped());
    // What a browser downloads for the page, all of it: one file, its style and script inside.
    EXPECT_LE(kept.size(), 60000u);

    auto gzipped = get_with(server.port(), "/", "gzip, deflate, br");
    ASSERT_EQ(gzipped.status, 200);
    EXPECT_EQ(gzipped.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(gzipped.headers["content-encoding"], "gzip");
    // Required on the plain answer too, so that a shared cache keeps the two forms apart and never
    // hands gzip to a client that did not ask for it.
    EXPECT_EQ(gzipped.headers["vary"], "Accept-Encoding");
    // Compared inside EXPECT_TRUE, so a failure does not print the whole compressed body.
    EXPECT_TRUE(gzipped.body == kept);

    auto plain = http_get(server.port(), "/");
    ASSERT_EQ(plain.status, 200);
    // Counting tells a missing header from an empty one, which indexing would not.
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
    EXPECT_TRUE(plain.body == gunzip(kept));
    EXPECT_TRUE(plain.body.starts_with("<!DOCTYPE html>"));
    EXPECT_EQ(http_get(server.port(), "/", "POST").status, 405);

    // Nothing on it comes from elsewhere: no address of another host, no file but itself.
    EXPECT_EQ(plain.body.find("://"), std::string::npos);
    EXPECT_EQ(plain.body.find("<script src"), std::string::npos);
    EXPECT_EQ(plain.body.find("@import"), std::string::npos);
    EXPECT_EQ(plain.body.find("url("), std::string::npos);
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string; hence the "re" delimiter.
    std::regex reference(R"re((?:src|href)="([^"]*)")re");
    for (std::sregex_iterator it(plain.body.begin(), plain.body.end(), reference), end; it != end; ++it) {
        const std::string target = (*it)[1];
        // Allowed are an empty data URL, which fetches nothing, places within the page, and three
        // paths on this same server.
        EXPECT_TRUE(target == "data:," || target.starts_with('#') || target == "/docs" || target == "/metrics" ||
                    target == "/openapi.json")
            << target;
    }
}
