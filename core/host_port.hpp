#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::core {

// An address and a port as written on a command line or in DOCKER_HOST:
// "127.0.0.1:9000", "[::1]:8889", or ":8889" with no address. Only literal
// addresses: the static binary has no name service to look a host name up.
struct HostPort {
    std::string address;  // without the brackets; empty when none was written
    bool ipv6 = false;
    std::uint16_t port = 0;
};

// Throws std::invalid_argument saying what is wrong with `text` (a host name,
// a missing or bad port, an IPv6 address without brackets).
HostPort parse_host_port(std::string_view text);

// "127.0.0.1:9000", "[::1]:8889", ":8889".
std::string format_host_port(const HostPort& host_port);

}  // namespace nimbrel::core
