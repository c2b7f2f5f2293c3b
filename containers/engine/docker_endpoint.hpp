#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nimbrel::containers {

// The socket the docker tool uses when DOCKER_HOST is not set.
inline constexpr const char* kDockerSocketPath = "/var/run/docker.sock";
// Where the daemon's API is, as the docker tool finds it: the path of a
// unix:// DOCKER_HOST, the address and port of a tcp:// one (a literal
// address: nothing here looks host names up), the default socket without one.
// Any other DOCKER_HOST cannot be read here: `failure` says so.
struct DockerEndpoint {
    std::string socket_path = kDockerSocketPath;  // empty for a TCP address
    std::string failure;
    std::string tcp_address = {};  // IPv4 or IPv6, with tcp_port
    std::uint16_t tcp_port = 0;

    // As the log names it: the socket's path, or tcp://ADDRESS:PORT.
    std::string where() const;
};

// `docker_host` is DOCKER_HOST's value, or null when it is not set.
DockerEndpoint docker_endpoint(const char* docker_host);

// The daemon could not be asked or its answer not read; what() says why, for the log.
struct EngineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// There is no socket at the address: no Docker on this machine (or its daemon
// has stopped and taken its socket away). No failure of the daemon's.
struct EngineAbsent : EngineError {
    using EngineError::EngineError;
};

}  // namespace nimbrel::containers
