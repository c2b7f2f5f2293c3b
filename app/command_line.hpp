#pragma once

#include "http/server.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::app {

struct CommandLine {
    bool help = false;
    bool version = false;
    std::int64_t port = 8889;
    bool port_given = false;
    // Each --web.listen-address, as written; none: 0.0.0.0 and `port`.
    std::vector<std::string> listen_addresses;
    std::string web_config_file;  // empty: none
};

// Unknown options, stray words, a missing or non-numeric port value, --port
// beside --web.listen-address.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads every argument first (long options may be shortened to any
// unambiguous prefix; the last "--port" counts). Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Where to listen: each --web.listen-address (a literal address and a port), or
// 0.0.0.0 and the port. Throws std::invalid_argument, as "Cannot listen on ...".
std::vector<http::ListenAddress> listen_addresses(const CommandLine& parsed);

std::string usage_line();
std::string help_text();

// The whole command line: prints help, version or a usage error, or returns
// -1 when the server should start on `parsed.port`; otherwise the exit status.
int handle_command_line(const std::vector<std::string>& args, CommandLine& parsed);

}  // namespace nimbrel::app
