#pragma once

#include <string>
#include <vector>

#include "tests/support/floors.hpp"

// Collects the log lines at WARNING and above from the moment it is created.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    std::string text() const;
};
