#include "kernel/proc_file.hpp"

#include "core/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

struct KeptFile {
    std::string path;
    int fd;
};

// This thread's open /proc files (a handful), closed when the thread ends.
struct KeptFiles {
    std::vector<KeptFile> files;
    KeptFiles() = default;
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;
    ~KeptFiles() {
        for (const auto& file : files) ::close(file.fd);
    }
    void forget(int fd) {
        ::close(fd);
        std::erase_if(files, [fd](const KeptFile& file) { return file.fd == fd; });
    }
};

thread_local KeptFiles kept;

}  // namespace

std::string read_proc_file(const std::string& path) {
    if (!path.starts_with("/proc/")) return read_whole_file(path);
    auto known = std::find_if(kept.files.begin(), kept.files.end(), [&](const KeptFile& f) { return f.path == path; });
    int fd;
    if (known != kept.files.end()) {
        fd = known->fd;
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw_file_error(errno, path);
        kept.files.push_back({path, fd});
    }
    std::string text;
    char buf[16384];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            offset += n;
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            int error = errno;
            kept.forget(fd);
            if (error == ESPIPE) return read_whole_file(path);  // a file that cannot be read at an offset
            throw_file_error(error, path);
        }
    }
}
