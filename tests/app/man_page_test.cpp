// The man page: it renders without warnings and covers the options, every route
// of the route table, the exit statuses and the files read.
#include "app/routes.hpp"
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/floors.hpp"

namespace {

// The caller's options go before the page's path, after the man macros and the UTF-8 output that
// every call uses.
ProgramResult groff(std::vector<std::string> options) {
    std::vector<std::string> args{"-man", "-Tutf8"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(MAN_PAGE);
    return run_program("groff", args, 30000);
}

// The page as text, without bold and underline overstrikes.
std::string page_text() {
    // -P hands the letters to the terminal driver: they turn off colour escapes, bold,
    // overstriking and underlining. With those left in, the words would be broken up by control
    // characters and has_line would not find them.
    auto result = groff({"-P-cbou"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The pattern must cover a whole line, from one newline or end of the text to the next. It is a
// regex, so literal text has to go through escaped() first.
bool has_line(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex("(^|\n)" + pattern + "(\n|$)"));
}

std::string escaped(std::string_view text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement, $& stands for the matched character and the backslash for itself:
    // "/proc/a.b" becomes "/proc/a\.b".
    return std::regex_replace(std::string(text), special, R"(\$&)");
}

}  // namespace

TEST(man_page, renders_without_warnings) {
    // -ww turns on all warnings and -z drops the page itself, so whatever is left on the error
    // output is a complaint.
    auto result = groff({"-ww", "-z"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(man_page, has_the_sections_options_exit_statuses_and_files) {
    std::string text = page_text();
    // Without leading spaces in the pattern, a heading counts only at the left margin, not as a
    // word in the text.
    for (auto* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ROUTES", "EXIT STATUS", "FILES"})
        EXPECT_TRUE(has_line(text, heading)) << heading;
    // The indent and the whole-line match ask for an entry of its own; a mention within a sentence
    // does not count.
    for (auto* option : {"-h, --help", "--version", "--port PORT", "--web.config.file PATH",
                          "--web.listen-address HOST:PORT"})
        EXPECT_TRUE(has_line(text, " +" + escaped(option))) << option;
    // The number must have its explanation on the same line.
    for (auto* status : {"0", "1", "2"}) EXPECT_TRUE(has_line(text, " +" + std::string(status) + " +\\S.*")) << status;
    for (auto* file : {"/proc/meminfo", "/proc/loadavg", "/proc/uptime", "/var/local/arraymgr/cpuload.ini",
                       "/var/local/arraymgr/disks.ini", "/var/local/arraymgr/shares.ini"})
        EXPECT_TRUE(has_line(text, " +" + escaped(file))) << file;
}

TEST(man_page, lists_every_route_with_its_summary) {
    std::string text = page_text();
    // Only paths and summaries are read from the table, so default sources are enough and no
    // server is started.
    for (const auto& route : make_routes(Sources{})) {
        // A parameter shows as its name: /api/disk/{disk_id} as /api/disk/disk_id.
        std::string shown;
        for (char c : route.path)
            if (c != '{' && c != '}') shown += c;
        // The summary may be missing from the path's line, as a long path can push it to the next;
        // the check after this one still requires it somewhere, unbroken.
        EXPECT_TRUE(has_line(text, " +" + escaped(shown) + "( +" + escaped(route.summary) + ")?")) << shown;
        EXPECT_NE(text.find(route.summary), std::string::npos) << route.summary;
    }
    // These two are asked for by name, whatever the table holds.
    EXPECT_TRUE(has_line(text, " +/openapi\\.json( .*)?"));
    EXPECT_TRUE(has_line(text, " +/docs( .*)?"));
}
