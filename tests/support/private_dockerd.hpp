#pragma once

#include "tests/support/run_program.hpp"

#include <string>
#include <vector>

#include "tests/support/floors.hpp"

// A real Docker daemon of the test's own (tests/support/private_dockerd), on a
// private socket, with no network and the image kImage made without a
// registry; stopped, with its containers, when this goes out of scope.
class PrivateDockerd {
public:
    static constexpr const char* kImage = "nimbrel-test-busybox:1";

    PrivateDockerd();  // check started() before using it
    ~PrivateDockerd();
    PrivateDockerd(const PrivateDockerd&) = delete;
    PrivateDockerd& operator=(const PrivateDockerd&) = delete;

    // Empty when the daemon runs; otherwise why it could not be started.
    const std::string& failure() const { return failure_; }
    const std::string& socket_path() const { return socket_path_; }
    std::string docker_host() const { return "unix://" + socket_path_; }

    // Stops the daemon alone (its socket goes with it) and starts it again on
    // the same socket and data, as a restart of the daemon does. Empty, or why not.
    std::string halt();
    std::string start_again();

    // The docker tool, talking to this daemon.
    ProgramResult docker(const std::vector<std::string>& args, int timeout_ms = 60000) const;

private:
    std::string dir_, socket_path_, failure_;
};
