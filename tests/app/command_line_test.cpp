// The real binary's command line.
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <signal.h>

#include "tests/support/floors.hpp"

namespace {
// Compared with the whole standard output, newline included, so a new version text must be entered
// here too.
const std::string kVersionLine = "Version: BETA - v0.0.1\n";
}

TEST(command_line, version_prints_one_line_and_starts_nothing) {
    // The first list names its type in full because a range-for over a braced list needs all its
    // elements to have one known type. The last two cases are shortened forms that must still be
    // taken as --version.
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                          {"--version", "--port", "8123"},
                                          {"--port=8123", "--version"},
                                          {"--ver"},
                                          {"--v"}}) {
        auto result = run_service(args, 5000);
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_EQ(result.out, kVersionLine);
        // An empty error stream also shows that no "Listening on" line was logged, even where a
        // port was given.
        EXPECT_EQ(result.err, "");
    }
}

TEST(command_line, usage_errors_exit_2_with_no_version_line) {
    // A bad argument must win over --version whether it comes before or after it. The port values
    // cover a word, a fraction, an empty text, the first number above 65535 and a negative one;
    // the listen address is tried with no value and with an empty one.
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
                                          {"--web.listen-address"},
                                          {"--web.listen-address="},
                                          {"-x"}}) {
        auto result = run_service(args, 5000);
        std::string shown;
        // Several cases begin with --version, so the whole command line is joined to tell which
        // one failed.
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        // Only the start of the error output is fixed here, then the presence of an error line;
        // the reason after it may differ from case to case.
        EXPECT_TRUE(result.err.starts_with("usage: nimbrel-stats-api [-h] [--version] [--port PORT]\n")) << result.err;
        EXPECT_NE(result.err.find("nimbrel-stats-api: error: "), std::string::npos) << result.err;
    }
}

TEST(command_line, help_wins_over_version) {
    // The cases cover the short form, the long form, help after --version and the shortened --he.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"--version", "-h"}, {"--he"}}) {
        auto result = run_service(args, 5000);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out.starts_with("usage: nimbrel-stats-api")) << result.out;
        EXPECT_NE(result.out.find("Nimbrel System Stats API"), std::string::npos);
        // The spaces are part of the check: the option column is aligned, so a longer option name
        // could shift the text and fail this line.
        EXPECT_NE(result.out.find("--version    Show version and exit"), std::string::npos);
        EXPECT_NE(result.out.find("--port PORT  Port to run the server on"), std::string::npos);
        // The help text speaks of --version and "Show version", so the search is for the capital
        // letter and colon that only the version line should have.
        EXPECT_EQ(result.out.find("Version: "), std::string::npos);
    }
}

TEST(command_line, serves_on_the_port_given_and_stops_on_sigterm) {
    // The last --port counts; prefixes and the joined form both work.
    ServiceProcess service({"--port=1", "--po", "0"});
    // Port 0 lets the system choose a free port, so the real number is known only from this line;
    // waiting for it also makes sure the service is listening before the request is sent.
    std::string line = service.wait_for_line("Listening on");
    // An assertion that ends the test, since without the line there is no port to read; the
    // service's error output is shown to explain why.
    ASSERT_FALSE(line.empty()) << service.err();
    // The pattern must match the whole line: date, time with milliseconds after a comma, level and
    // address. The port is left open because the system chose it.
    EXPECT_TRUE(std::regex_match(line, std::regex(
                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Listening on http://0\.0\.0\.0:\d+)")))
        << line;
    int port = listening_port(line);
    ASSERT_GT(port, 0);
    auto answer = http_get(static_cast<std::uint16_t>(port), "/api/uptime");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\"uptime_seconds\":"), std::string::npos);
    // Status 0 means the program handled the signal and ended by itself, where an unhandled
    // SIGTERM would have killed it.
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
}

TEST(command_line, sigint_also_stops_it_with_status_0) {
    ServiceProcess service({"--port", "0"});
    // The signal is sent only once the service is listening; sent earlier, it could arrive before
    // the program is ready to handle it.
    ASSERT_FALSE(service.wait_for_line("Listening on").empty()) << service.err();
    EXPECT_EQ(service.stop(SIGINT), 0);
}

TEST(command_line, a_port_in_use_ends_with_a_message_and_status_1) {
    // The first service must stay alive to the end of the test, since it holds the port that the
    // second one is refused.
    ServiceProcess first({"--port", "0"});
    int port = listening_port(first.wait_for_line("Listening on"));
    ASSERT_GT(port, 0);
    auto second = run_service({"--port", std::to_string(port)}, 5000);
    EXPECT_EQ(second.status, 1);
    // The end of the message is the system's own text for an address in use, after the address
    // that --port stands for, 0.0.0.0.
    EXPECT_NE(second.err.find(" - ERROR - Cannot listen on 0.0.0.0:" + std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << second.err;
}

// Where each --web.listen-address listens, and which loopback addresses reach it there.
TEST(command_line, listens_on_each_listen_address_given) {
    // Each case gives port 0, so that runs cannot collide on a fixed port; the ports are then read
    // from the log lines.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;      // the "Listening on" lines' addresses, the port left out
        std::vector<std::string> answering;  // loopback addresses that answer on the first port
        std::vector<std::string> silent;     // and those that do not
    } cases[] = {
        {{"--web.listen-address=0.0.0.0:0"}, {"0.0.0.0"}, {"127.0.0.1"}, {"::1"}},
        {{"--web.listen-address", "127.0.0.1:0"}, {"127.0.0.1"}, {"127.0.0.1"}, {"::1"}},
        // [::] is IPv6 only, so that 0.0.0.0 may be listened on beside it.
        {{"--web.listen-address=[::]:0"}, {"[::]"}, {"::1"}, {"127.0.0.1"}},
        {{"--web.listen-address=[::1]:0"}, {"[::1]"}, {"::1"}, {"127.0.0.1"}},
        // No address: every one, IPv4 mapped into the IPv6 socket.
        {{"--web.listen-address=:0"}, {"[::]"}, {"::1", "127.0.0.1"}, {}},
        {{"--web.listen-address=127.0.0.1:0", "--web.listen-address=[::1]:0"}, {"127.0.0.1", "[::1]"}, {"127.0.0.1"}, {}},
    };
    for (const auto& c : cases) {
        // The last argument names the case in a failure message; for the case with two addresses
        // that is the second one.
        SCOPED_TRACE(c.args.back());
        ServiceProcess service(c.args);
        std::vector<int> ports;
        for (const auto& address : c.lines) {
            // One line is awaited for each address, in the order given, so ports[0] belongs to the
            // first address and ports[1] to the second.
            const std::string line = service.wait_for_line("Listening on http://" + address + ":");
            ASSERT_FALSE(line.empty()) << service.err();
            ports.push_back(listening_port(line));
            ASSERT_GT(ports.back(), 0) << line;
        }
        for (const auto& address : c.answering) {
            auto answer = http_get_at(address, static_cast<std::uint16_t>(ports.front()), "/api/uptime");
            EXPECT_EQ(answer.status, 200) << address;
            EXPECT_NE(answer.body.find("\"uptime_seconds\":"), std::string::npos) << address;
        }
        // A status of 0 is what the test client is expected to give when no HTTP answer came, so
        // the address must not be reachable on this port.
        for (const auto& address : c.silent)
            EXPECT_EQ(http_get_at(address, static_cast<std::uint16_t>(ports.front()), "/api/uptime").status, 0)
                << address;
        // The second address answers on its own port.
        if (ports.size() == 2) {
            // The one case with two lines has [::1] as its second address, which is why the
            // address is fixed here. Another case with two lines would need one that answers on
            // ::1 as well.
            EXPECT_EQ(http_get_at("::1", static_cast<std::uint16_t>(ports[1]), "/api/ram").status, 200);
        }
        EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
    }
}

TEST(command_line, a_listen_address_that_cannot_be_used_ends_with_one_line_and_status_1) {
    struct Case {
        std::string value;
        std::string line;  // after " - ERROR - "
    } cases[] = {
        {"nas.local:8889",
         "Cannot listen on nas.local:8889: nas.local is not an IP address (host names are not looked up: give the "
         "address, such as 192.168.1.10 or [fd00::10])"},
        {"localhost:8889",
         "Cannot listen on localhost:8889: localhost is not an IP address (host names are not looked up: give the "
         "address, such as 192.168.1.10 or [fd00::10])"},
        {"300.1.2.3:8889", "Cannot listen on 300.1.2.3:8889: 300.1.2.3 is not an IP address (host names are not "
                           "looked up: give the address, such as 192.168.1.10 or [fd00::10])"},
        {"8889", "Cannot listen on 8889: \"8889\" has no port: give ADDRESS:PORT"},
        {"127.0.0.1:", "Cannot listen on 127.0.0.1:: the port \"\" is not a port number (0 to 65535)"},
        {"127.0.0.1:65536", "Cannot listen on 127.0.0.1:65536: the port \"65536\" is not a port number (0 to 65535)"},
        {"127.0.0.1:http", "Cannot listen on 127.0.0.1:http: the port \"http\" is not a port number (0 to 65535)"},
        {"::1:8889", "Cannot listen on ::1:8889: \"::1:8889\": an IPv6 address goes in brackets, as [::1]:8889"},
        {"[::1]", "Cannot listen on [::1]: \"[::1]\" has no port: give [ADDRESS]:PORT"},
        {"[::1:8889", "Cannot listen on [::1:8889: \"[::1:8889\" has no ] after its IPv6 address"},
        {"[nas]:8889", "Cannot listen on [nas]:8889: nas is not an IPv6 address"},
        // Well formed, but not this machine's (TEST-NET-1).
        {"192.0.2.1:8889", "Cannot listen on 192.0.2.1:8889: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        // A usable address comes first and the bad one second, so a program that opened its
        // addresses one by one would announce the first before failing on the second.
        auto result = run_service({"--web.listen-address=127.0.0.1:0", "--web.listen-address=" + c.value}, 5000);
        EXPECT_EQ(result.status, 1) << c.value;
        EXPECT_EQ(result.out, "") << c.value;
        // One line, and nothing listened on before it.
        EXPECT_TRUE(std::regex_match(result.err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ERROR - [^\n]*\n)")))
            << result.err;
        // The newline after the message makes the comparison cover its end, so extra text behind
        // it would fail.
        EXPECT_NE(result.err.find(" - ERROR - " + c.line + "\n"), std::string::npos) << result.err;
    }
}

TEST(command_line, a_listen_address_in_use_ends_with_a_message_and_status_1) {
    ServiceProcess first({"--web.listen-address=[::1]:0"});
    // The system chose this port on [::1]; the rest of the test uses the same number, once to
    // collide with it and once beside it on IPv4.
    int port = listening_port(first.wait_for_line("Listening on"));
    ASSERT_GT(port, 0) << first.err();
    const std::string taken = "[::1]:" + std::to_string(port);
    // The same port on IPv4 is free: [::1] did not take 127.0.0.1.
    for (std::vector<std::string> args : {std::vector<std::string>{"--web.listen-address=" + taken},
                                          {"--web.listen-address=127.0.0.1:0", "--web.listen-address=" + taken}}) {
        auto second = run_service(args, 5000);
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find(" - ERROR - Cannot listen on " + taken + ": Address already in use\n"),
                  std::string::npos)
            << second.err;
        // With a free address given before the taken one, the free one must not be announced
        // either.
        EXPECT_EQ(second.err.find("Listening on"), std::string::npos) << second.err;
    }
    // Started while the first service still runs, so both hold the same port number, one on each
    // loopback address.
    ServiceProcess beside({"--web.listen-address=127.0.0.1:" + std::to_string(port)});
    EXPECT_FALSE(beside.wait_for_line("Listening on http://127.0.0.1:").empty()) << beside.err();
}

TEST(command_line, port_and_listen_address_together_are_a_usage_error) {
    // Both orders are tried because the message must be the same for each, naming --port as the
    // argument at fault.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "9000", "--web.listen-address=:9000"},
                                          {"--web.listen-address=127.0.0.1:9000", "--port=9000"}}) {
        auto result = run_service(args, 5000);
        EXPECT_EQ(result.status, 2);
        // The whole error output is compared, so nothing may be printed before or after these two
        // lines.
        EXPECT_EQ(result.err, "usage: nimbrel-stats-api [-h] [--version] [--port PORT]\n"
                              "nimbrel-stats-api: error: argument --port: not allowed with argument "
                              "--web.listen-address\n");
    }
}
