#pragma once

#include <chrono>
#include <string>

namespace nimbrel::containers {

// "30 s", "250 ms": a limit as the messages of both ways to Docker write it.
std::string describe_duration(std::chrono::milliseconds duration);

}  // namespace nimbrel::containers
