/*
 * Turns the argument list into a CommandLine and decides whether the process goes on to serve or
 * exits. handle_command_line parses the whole line first and only then looks at help, version and
 * the port's range, so a usage error wins even beside --help. Usage errors travel as UsageError up
 * to handle_command_line, which prints them and returns 2. listen_addresses is a later step that
 * counts on the range check having passed, and it reports a bad address with std::invalid_argument
 * instead.
 */
#include "app/command_line.hpp"

#include "app/app_info.hpp"
#include "core/host_port.hpp"
#include "core/whole_number.hpp"

#include <boost/program_options.hpp>

#include <iostream>

namespace nimbrel::app {

namespace po = boost::program_options;

namespace {

constexpr const char* kProgram = "nimbrel-stats-api";

po::options_description options() {
    po::options_description desc;
    desc.add_options()
        ("help,h", "show this help message and exit")
        ("version", "Show version and exit")
        ("port", po::value<std::string>(), "Port to run the server on")
        // Not in the help, whose text stays as it always was: the README and the man page describe it.
        ("web.config.file", po::value<std::string>(), "")
        ("web.listen-address", po::value<std::string>(), "");
    return desc;
}

}  // namespace

std::string usage_line() {
    return std::string("usage: ") + kProgram + " [-h] [--version] [--port PORT]\n";
}

std::string help_text() {
    return usage_line() + "\n" + kTitle + "\n\n" +
           "options:\n"
           "  -h, --help   show this help message and exit\n"
           "  --version    Show version and exit\n"
           "  --port PORT  Port to run the server on\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    // Declared outside the try so that the loop below can read it; the null description is only a
    // placeholder until the parser's result is assigned.
    po::parsed_options parsed(nullptr);
    try {
        // unix_style includes allow_guessing: unambiguous prefixes of long options.
        parsed = po::command_line_parser(args).options(options()).style(po::command_line_style::unix_style).run();
    } catch (const po::error& e) {
        // Unknown options, ambiguous prefixes and missing values all arrive as po::error, so
        // callers have one type to catch.
        throw UsageError(e.what());
    }
    // Walked in order rather than stored, so that a repeated --port is no
    // error and the last one counts.
    for (const auto& option : parsed.options) {
        // A word that belongs to no option comes back with an empty key; original_tokens still
        // holds it as typed.
        if (option.string_key.empty()) {
            throw UsageError("unrecognized arguments: " + option.original_tokens.front());
        } else if (option.string_key == "help") {
            result.help = true;
        } else if (option.string_key == "version") {
            result.version = true;
        } else if (option.string_key == "port") {
            const std::string& text = option.value.front();
            auto port = core::parse_whole_number(text);
            if (!port) throw UsageError("argument --port: invalid int value: '" + text + "'");
            // The range is not checked here: "--port 70000" parses, and handle_command_line
            // refuses it only after help and version have had their turn.
            result.port = *port;
            result.port_given = true;
        } else if (option.string_key == "web.listen-address") {
            result.listen_addresses.push_back(option.value.front());
        } else if (option.string_key == "web.config.file") {
            // The last one counts, as with --port. An empty path is refused because an empty field
            // means that no file was given.
            result.web_config_file = option.value.front();
            if (result.web_config_file.empty()) throw UsageError("argument --web.config.file: expected a path");
        }
    }
    // Which port a --port would set beside its own addresses is anyone's guess: say so.
    if (result.port_given && !result.listen_addresses.empty())
        throw UsageError("argument --port: not allowed with argument --web.listen-address");
    return result;
}

std::vector<http::ListenAddress> listen_addresses(const CommandLine& parsed) {
    // The cast keeps the number only within 0 to 65535, which handle_command_line has checked;
    // 65536 would turn into 0.
    if (parsed.listen_addresses.empty()) return {{"0.0.0.0", static_cast<std::uint16_t>(parsed.port)}};
    std::vector<http::ListenAddress> addresses;
    for (const auto& text : parsed.listen_addresses) {
        try {
            const auto host_port = core::parse_host_port(text);
            addresses.push_back({host_port.address, host_port.port});
        } catch (const std::invalid_argument& e) {
            // The text is repeated in the message so that, among several addresses, the user sees
            // which one failed.
            throw std::invalid_argument("Cannot listen on " + text + ": " + e.what());
        }
    }
    return addresses;
}

int handle_command_line(const std::vector<std::string>& args, CommandLine& parsed) {
    try {
        parsed = parse_command_line(args);
    } catch (const UsageError& e) {
        std::cerr << usage_line() << kProgram << ": error: " << e.what() << "\n";
        return 2;
    }
    if (parsed.help) {
        std::cout << help_text();
        return 0;
    }
    if (parsed.version) {
        std::cout << "Version: " << VERSION << "\n";
        return 0;
    }
    // With --web.listen-address alone the port is still its default, 8889, and passes.
    if (parsed.port < 0 || parsed.port > 65535) {
        std::cerr << usage_line() << kProgram << ": error: argument --port: " << parsed.port
                  << " is not a port number (0 to 65535)\n";
        return 2;
    }
    return -1;
}

}  // namespace nimbrel::app
