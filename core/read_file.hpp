#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core {

// Opening or reading a file failed; what() reads "[Errno 13] Permission denied: '<path>'".
struct FileError : std::runtime_error {
    FileError(int error, const std::string& what) : std::runtime_error(what), error_number(error) {}
    int error_number;
};

// The file, or a directory on its path, does not exist (a dangling link included).
struct FileNotFound : FileError {
    using FileError::FileError;
};

// Throws FileNotFound for ENOENT, FileError for any other error number.
[[noreturn]] void throw_file_error(int error, const std::string& path);

// Reads a file whole into `buffer` and closes it. Reads to the end rather than
// trusting the reported size, which /proc gives as 0. The buffer's memory is
// reused by the next read: it only grows, and the bytes read are the returned
// view of its start. Throws FileNotFound, or FileError for every other failure.
std::string_view read_whole_file(const std::string& path, std::vector<char>& buffer);

}  // namespace nimbrel::core
