/*
 * Reads a file to its end into a buffer the caller owns and can reuse, and turns failures into
 * exceptions carrying the errno.
 */
#include "core/read_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace nimbrel::core {

void throw_file_error(int error, const std::string& path) {
    std::string what = "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
    if (error == ENOENT) throw FileNotFound(error, what);
    throw FileError(error, what);
}

std::string_view read_whole_file(const std::string& path, std::vector<char>& buffer) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_file_error(errno, path);
    std::size_t size = 0;
    for (;;) {
        // An empty buffer starts at 16384 bytes and doubles when full; a reused one keeps its
        // size.
        if (size == buffer.size()) buffer.resize(std::max<std::size_t>(2 * buffer.size(), 16384));
        ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (n > 0) {
            size += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, since close may overwrite errno.
            int error = errno;
            ::close(fd);
            throw_file_error(error, path);
        }
    }
    ::close(fd);
    // The view points into buffer, so it lasts only until the buffer is changed or reused.
    return {buffer.data(), size};
}

}  // namespace nimbrel::core
