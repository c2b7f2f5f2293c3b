#pragma once

#include <string>
#include <vector>

#include "tests/support/floors.hpp"

struct ProgramResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
    std::string err;
};

// Runs a program with arguments, no shell; kills it after `timeout_ms`.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 10000);

// The service's own binary.
ProgramResult run_service(const std::vector<std::string>& args, int timeout_ms = 10000);

// The service's binary (or another program) running in the background, its
// standard error read by the test.
class ServiceProcess {
public:
    explicit ServiceProcess(const std::vector<std::string>& args);
    ServiceProcess(const std::string& program, const std::vector<std::string>& args);  // searched on PATH
    bool started() const { return pid_ > 0; }
    ~ServiceProcess();  // kills it if still running

    // Reads standard error until a line holding `text` arrives; returns that line ("" on timeout or exit).
    std::string wait_for_line(const std::string& text, int timeout_ms = 5000);
    // Sends a signal and waits for the exit status (-1 when it had to be killed).
    int stop(int signal_number, int timeout_ms = 15000);
    const std::string& err() const { return err_; }

private:
    int pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
};

// The port in a "Listening on http://0.0.0.0:PORT" line, 0 if none.
int listening_port(const std::string& line);
