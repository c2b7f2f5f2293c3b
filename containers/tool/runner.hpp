#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::containers {

// Starts a program with its arguments (no shell), captures its standard output
// and standard error through two pipes read at the same time, waits for it to
// end, and reaps it whatever happens. Standard input and the environment are
// inherited; no other descriptor of the service reaches the child.

// What a child that ended by itself left behind.
struct RunResult {
    std::string out;
    std::string err;
    int wait_status = 0;  // as waitpid reports it
};

// Bounds on one run. When either is crossed the child (and anything it started
// in its process group) is killed and reaped, and RunLimitExceeded is thrown.
struct RunLimits {
    std::chrono::milliseconds time_limit;
    std::size_t output_limit;  // bytes, for each of the two streams
};

// The system refused to start the program: not found on the search path, not
// executable, or no process could be made. what() reads like
// "[Errno 2] No such file or directory: 'docker'".
struct SpawnRefused : std::runtime_error {
    SpawnRefused(int error, const std::string& what) : std::runtime_error(what), error_number(error) {}
    int error_number;
};

// The runner's own failure once the program could be asked for: setting up
// the pipes, waiting on or reading the streams, reaping the child.
struct RunnerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A limit of RunLimits ran out; the child is gone by the time this is thrown.
// what() names the command by the program's name and first argument, a path
// left out: "'docker stats' did not finish within 30 s and was killed".
struct RunLimitExceeded : RunnerFailure {
    using RunnerFailure::RunnerFailure;
};

// Runs `program` (searched on PATH unless it holds a "/") with `args`.
// Throws SpawnRefused, RunnerFailure or RunLimitExceeded.
RunResult run_command(const std::string& program, const std::vector<std::string>& args, const RunLimits& limits);

}  // namespace nimbrel::containers
