#pragma once

#include <string>
#include <vector>

// Collects the service's log lines from the moment it is created.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    std::string text() const;
};
