// The real binary's command line.
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <signal.h>

#include "tests/support/floors.hpp"

namespace {
const std::string kVersionLine = "Version: BETA - v0.0.1\n";
}

TEST(command_line, version_prints_one_line_and_starts_nothing) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                          {"--version", "--port", "8123"},
                                          {"--port=8123", "--version"},
                                          {"--ver"},
                                          {"--v"}}) {
        auto result = run_service(args, 5000);
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_EQ(result.out, kVersionLine);
        EXPECT_EQ(result.err, "");
    }
}

TEST(command_line, usage_errors_exit_2_with_no_version_line) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--version", "--port", "abc"},
                                          {"--port", "abc", "--version"},
                                          {"--version", "--bogus"},
                                          {"--port"},
                                          {"--port=1.5"},
                                          {"--port", ""},
                                          {"stray"},
                                          {"--version", "stray"},
                                          {"--version=yes"},
                                          {"--port", "65536"},
                                          {"--port", "-1"},
                                          {"-x"}}) {
        auto result = run_service(args, 5000);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_TRUE(result.err.starts_with("usage: nimbrel-stats-api [-h] [--version] [--port PORT]\n")) << result.err;
        EXPECT_NE(result.err.find("nimbrel-stats-api: error: "), std::string::npos) << result.err;
    }
}

TEST(command_line, help_wins_over_version) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"--version", "-h"}, {"--he"}}) {
        auto result = run_service(args, 5000);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out.starts_with("usage: nimbrel-stats-api")) << result.out;
        EXPECT_NE(result.out.find("Nimbrel System Stats API"), std::string::npos);
        EXPECT_NE(result.out.find("--version    Show version and exit"), std::string::npos);
        EXPECT_NE(result.out.find("--port PORT  Port to run the server on"), std::string::npos);
        EXPECT_EQ(result.out.find("Version: "), std::string::npos);
    }
}

TEST(command_line, serves_on_the_port_given_and_stops_on_sigterm) {
    // The last --port counts; prefixes and the joined form both work.
    ServiceProcess service({"--port=1", "--po", "0"});
    std::string line = service.wait_for_line("Listening on");
    ASSERT_FALSE(line.empty()) << service.err();
    EXPECT_TRUE(std::regex_match(line, std::regex(
                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Listening on http://0\.0\.0\.0:\d+)")))
        << line;
    int port = listening_port(line);
    ASSERT_GT(port, 0);
    auto answer = http_get(static_cast<std::uint16_t>(port), "/api/uptime");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\"uptime_seconds\":"), std::string::npos);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
}

TEST(command_line, sigint_also_stops_it_with_status_0) {
    ServiceProcess service({"--port", "0"});
    ASSERT_FALSE(service.wait_for_line("Listening on").empty()) << service.err();
    EXPECT_EQ(service.stop(SIGINT), 0);
}

TEST(command_line, a_port_in_use_ends_with_a_message_and_status_1) {
    ServiceProcess first({"--port", "0"});
    int port = listening_port(first.wait_for_line("Listening on"));
    ASSERT_GT(port, 0);
    auto second = run_service({"--port", std::to_string(port)}, 5000);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find(" - ERROR - Cannot listen on 0.0.0.0:" + std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << second.err;
}
