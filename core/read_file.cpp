#include "core/read_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void throw_file_error(int error, const std::string& path) {
    std::string what = "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
    if (error == ENOENT) throw FileNotFound(error, what);
    throw FileError(error, what);
}

std::string read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_file_error(errno, path);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int error = errno;
            ::close(fd);
            throw_file_error(error, path);
        }
    }
    ::close(fd);
    return text;
}
