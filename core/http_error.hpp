#pragma once

#include <stdexcept>
#include <string>

namespace nimbrel::core {

// A failure that becomes the answer: its status and a JSON body {"detail": ...}.
struct HttpError : std::runtime_error {
    HttpError(int status, std::string text)
        : std::runtime_error(text), status_code(status), detail(std::move(text)) {}

    int status_code;
    std::string detail;
};

}  // namespace nimbrel::core
