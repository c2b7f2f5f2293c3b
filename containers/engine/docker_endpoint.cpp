/*
 * Turns DOCKER_HOST into a socket path, a TCP address or a failure text, and names the result for
 * the log. Nothing is thrown for a bad value: the caller has to look at `failure` before using the
 * endpoint.
 */
#include "containers/engine/docker_endpoint.hpp"

#include "core/host_port.hpp"

#include <string_view>

namespace nimbrel::containers {

std::string DockerEndpoint::where() const {
    if (!socket_path.empty()) return socket_path;
    // A colon occurs in an IPv6 address and not in an IPv4 one, so it tells the two apart.
    return "tcp://" + core::format_host_port({tcp_address, tcp_address.find(':') != std::string::npos, tcp_port});
}

DockerEndpoint docker_endpoint(const char* docker_host) {
    if (!docker_host || !*docker_host) return {};
    std::string_view host = docker_host;
    constexpr std::string_view unix_scheme = "unix://";
    constexpr std::string_view tcp_scheme = "tcp://";
    if (host.starts_with(unix_scheme) && host.size() > unix_scheme.size())
        return {std::string(host.substr(unix_scheme.size())), {}};
    const std::string failure = "DOCKER_HOST is " + std::string(host) + ": ";
    if (host.starts_with(tcp_scheme)) {
        std::string_view address = host.substr(tcp_scheme.size());
        if (address.ends_with('/')) address.remove_suffix(1);  // as the docker tool takes it
        try {
            const auto host_port = core::parse_host_port(address);
            if (host_port.address.empty() || host_port.port == 0)
                return {{}, failure + "give the address and port of the daemon or its proxy, as tcp://192.168.1.10:2375"};
            // The path is emptied explicitly; its default would make where() name the socket.
            return {{}, {}, host_port.address, host_port.port};
        } catch (const std::invalid_argument& e) {
            return {{}, failure + e.what()};
        }
    }
    return {{}, failure + "the container metrics read the Docker daemon's API on a unix:// socket or at a tcp:// "
                          "address (plain HTTP) only"};
}

}  // namespace nimbrel::containers
