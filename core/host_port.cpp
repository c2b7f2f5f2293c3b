/*
 * Turns ADDRESS:PORT text into a HostPort and back. Parsing branches on a leading '[': the
 * bracketed form ends its address at the first ']', the other form at the last colon, and both
 * leave the port's text to one shared check at the end. Addresses are checked for syntax with
 * inet_pton, so nothing is resolved. Formatting checks nothing and relies on the ipv6 flag to put
 * the brackets back.
 */
#include "core/host_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <stdexcept>

namespace nimbrel::core {

namespace {

// The buffer has the size of an IPv6 address, so the shorter IPv4 result fits too; the parsed
// bytes are dropped, as only the verdict matters.
bool is_literal(const std::string& address, int family) {
    unsigned char bytes[sizeof(in6_addr)];
    return ::inet_pton(family, address.c_str(), bytes) == 1;
}

}  // namespace

HostPort parse_host_port(std::string_view text) {
    const std::string shown(text);
    HostPort result;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            throw std::invalid_argument("\"" + shown + "\" has no ] after its IPv6 address");
        result.address = std::string(text.substr(1, close - 1));
        result.ipv6 = true;
        if (!is_literal(result.address, AF_INET6))
            throw std::invalid_argument(result.address + " is not an IPv6 address");
        // With "[::1]" the substr is empty, so the size test must come first to keep text[close +
        // 1] from reading past the end.
        if (text.substr(close + 1).size() < 1 || text[close + 1] != ':')
            throw std::invalid_argument("\"" + shown + "\" has no port: give [ADDRESS]:PORT");
        port_text = text.substr(close + 2);
    } else {
        // Splitting at the last colon lets a bare "::1" come apart as ":" and "1"; the colon left
        // in the address then brings the message about brackets.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            throw std::invalid_argument("\"" + shown + "\" has no port: give ADDRESS:PORT");
        result.address = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        if (result.address.find(':') != std::string::npos)
            throw std::invalid_argument("\"" + shown + "\": an IPv6 address goes in brackets, as [::1]:8889");
        // An empty address passes, as in ":8889", and stays empty in the result.
        if (!result.address.empty() && !is_literal(result.address, AF_INET))
            throw std::invalid_argument(result.address +
                                        " is not an IP address (host names are not looked up: give the "
                                        "address, such as 192.168.1.10 or [fd00::10])");
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Parsing must use up the whole text: "80x" stops early, "-1" does not parse as unsigned, and
    // 65536 parses but is over the limit.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        throw std::invalid_argument("the port \"" + std::string(port_text) + "\" is not a port number (0 to 65535)");
    result.port = static_cast<std::uint16_t>(port);
    return result;
}

std::string format_host_port(const HostPort& host_port) {
    const std::string port = std::to_string(host_port.port);
    if (host_port.ipv6) return "[" + host_port.address + "]:" + port;
    return host_port.address + ":" + port;
}

}  // namespace nimbrel::core
