/*
 * Drives a helper script that starts, halts and stops a Docker daemon kept under a temporary
 * directory, which is the argument tying those calls to the same daemon. Failures come back as
 * text holding the script's output, not as exceptions.
 */
#include "tests/support/private_dockerd.hpp"

#include <stdlib.h>

#include <filesystem>

#include "tests/support/floors.hpp"

namespace {

const std::string kScript = std::string(TESTS_DIR) + "/support/private_dockerd";

}  // namespace

PrivateDockerd::PrivateDockerd() {
    // Short: the daemon's sockets live below it.
    char pattern[] = "/tmp/ndk.XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    if (!::mkdtemp(pattern)) {
        failure_ = "cannot make a directory for the daemon";
        return;
    }
    // Set before the start is tried, so the destructor also runs "stop" after a failed start.
    dir_ = pattern;
    ProgramResult started = run_program(kScript, {"start", dir_}, 120000);
    if (started.status != 0) {
        failure_ = "the private Docker daemon did not start: " + started.err + started.out;
        return;
    }
    socket_path_ = dir_ + "/docker.sock";
}

PrivateDockerd::~PrivateDockerd() {
    if (!dir_.empty()) run_program(kScript, {"stop", dir_}, 120000);
}

std::string PrivateDockerd::halt() {
    ProgramResult halted = run_program(kScript, {"halt", dir_}, 60000);
    return halted.status == 0 ? "" : "the private Docker daemon did not stop: " + halted.err + halted.out;
}

std::string PrivateDockerd::start_again() {
    ProgramResult started = run_program(kScript, {"start", dir_}, 120000);
    return started.status == 0 ? "" : "the private Docker daemon did not start again: " + started.err + started.out;
}

ProgramResult PrivateDockerd::docker(const std::vector<std::string>& args, int timeout_ms) const {
    // env sets DOCKER_HOST for this one command and leaves the test process's own environment
    // alone.
    std::vector<std::string> command = {"DOCKER_HOST=" + docker_host(), "docker"};
    command.insert(command.end(), args.begin(), args.end());
    return run_program("env", command, timeout_ms);
}
