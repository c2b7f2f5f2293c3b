#pragma once

#include <string>
#include <vector>

// Collects the log lines at WARNING and above from the moment it is created.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    std::string text() const;
};
