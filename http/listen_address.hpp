#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace nimbrel::http {

// One address the server listens on.
struct ListenAddress {
    // A literal IPv4 or IPv6 address; empty: every address, IPv6 and IPv4 on one
    // socket (IPv4 alone where the kernel or a filter allows no IPv6).
    std::string address = "0.0.0.0";
    std::uint16_t port = 8889;  // 0 picks a free port
};

// An address that cannot be listened on: in use, not this machine's, not permitted.
struct ListenError : std::system_error {
    ListenError(std::error_code code, std::string where)
        : std::system_error(code, where), address(std::move(where)) {}
    std::string address;  // as "0.0.0.0:8889" or "[::1]:8889"
};

}  // namespace nimbrel::http
