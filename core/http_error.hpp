#pragma once

#include <stdexcept>
#include <string>

// A failure that becomes the answer: its status and a JSON body {"detail": ...}.
struct HttpError : std::runtime_error {
    HttpError(int status, std::string text)
        : std::runtime_error(text), status_code(status), detail(std::move(text)) {}

    int status_code;
    std::string detail;
};
