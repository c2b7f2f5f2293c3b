#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
    std::string err;
};

// Runs a program with arguments, no shell; kills it after `timeout_ms`.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 10000);

// The service's own binary.
ProgramResult run_service(const std::vector<std::string>& args, int timeout_ms = 10000);
