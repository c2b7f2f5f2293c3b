/*
 * Checks that parse_host_port splits a literal address and port into text, family and number, that
 * format_host_port turns the result back into the same text, and that other input throws
 * std::invalid_argument.
 */
#include "core/host_port.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/floors.hpp"

TEST(host_port, reads_literal_addresses_with_their_port) {
    struct Case {
        const char* text;
        const char* address;
        bool ipv6;
        std::uint16_t port;
    } cases[] = {
        {"0.0.0.0:8889", "0.0.0.0", false, 8889}, {"127.0.0.1:9000", "127.0.0.1", false, 9000},
        {"[::]:8889", "::", true, 8889},          {"[::1]:8889", "::1", true, 8889},
        {":8889", "", false, 8889},               {"[fd00::10]:0", "fd00::10", true, 0},
        {"10.0.0.5:65535", "10.0.0.5", false, 65535},
        {"[::ffff:192.168.1.10]:2375", "::ffff:192.168.1.10", true, 2375},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_host_port(c.text);
        EXPECT_EQ(parsed.address, c.address) << c.text;
        EXPECT_EQ(parsed.ipv6, c.ipv6) << c.text;
        EXPECT_EQ(parsed.port, c.port) << c.text;
        EXPECT_EQ(format_host_port(parsed), c.text);
    }
}

// Many of these miss by one detail: 65536 is one past the 16-bit port range, and "::1:8889" has no
// brackets to show where the address ends.
TEST(host_port, refuses_names_and_anything_but_an_address_and_a_port) {
    for (const char* text : {"nas:8889", "localhost:8889", "nas.local:2375", "1.2.3:80", "1.2.3.4.5:80",
                             "300.0.0.1:80", " 127.0.0.1:80", "127.0.0.1:80 ", "8889", "", ":", "127.0.0.1:",
                             "127.0.0.1:-1", "127.0.0.1:+1", "127.0.0.1:65536", "127.0.0.1:http", "127.0.0.1:8889/",
                             "::1:8889", "::1", "[::1]", "[::1]8889", "[::1:8889", "[]:8889", "[nas]:8889",
                             "[127.0.0.1]:8889", "[fe80::1%eth0]:8889"}) {
        EXPECT_THROW(parse_host_port(text), std::invalid_argument) << "'" << text << "'";
    }
}
