#pragma once

#include "app/routes.hpp"

#include <string>
#include <vector>

namespace nimbrel::app {

// The whole service for its command line (the words after the program's
// name), reading from `sources`: serves until stopped, or prints what the
// command line asks. Returns the exit status.
int run_service(const std::vector<std::string>& args, Sources sources);

}  // namespace nimbrel::app
