#include "kernel/proc_file.hpp"

#include "core/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace nimbrel::kernel {

namespace {

// The file a descriptor was opened on, and its change time, which moves with
// any change of its owner, mode, links or text.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    timespec changed;

    explicit FileIdentity(const struct stat& st) : device(st.st_dev), inode(st.st_ino), changed(st.st_ctim) {}
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct KeptFile {
    std::string path;
    int fd;
    FileIdentity identity;
};

// This thread's open files (a handful), closed when the thread ends.
struct KeptFiles {
    std::vector<KeptFile> files;
    KeptFiles() = default;
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;
    ~KeptFiles() {
        for (const auto& file : files) ::close(file.fd);
    }
    KeptFile* find(const std::string& path) {
        auto it = std::find_if(files.begin(), files.end(), [&](const KeptFile& f) { return f.path == path; });
        return it == files.end() ? nullptr : &*it;
    }
    void forget(const std::string& path) {
        std::erase_if(files, [&](const KeptFile& file) {
            if (file.path != path) return false;
            ::close(file.fd);
            return true;
        });
    }
};

thread_local KeptFiles kept;

// The descriptor kept for `path`, when the path still names the file it was
// opened on, unchanged; otherwise the file the path names now, opened and kept.
const KeptFile& file_named_now(const std::string& path) {
    if (KeptFile* file = kept.find(path)) {
        struct stat now;
        if (::stat(path.c_str(), &now) != 0) {
            int error = errno;
            kept.forget(path);
            core::throw_file_error(error, path);
        }
        if (file->identity == FileIdentity(now)) return *file;
        kept.forget(path);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) core::throw_file_error(errno, path);
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
        int error = errno;
        ::close(fd);
        core::throw_file_error(error, path);
    }
    kept.files.push_back({path, fd, FileIdentity(opened)});
    return kept.files.back();
}

}  // namespace

std::string read_proc_file(const std::string& path) {
    const int fd = file_named_now(path).fd;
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
            kept.forget(path);
            if (error == ESPIPE) return core::read_whole_file(path);  // a file that cannot be read at an offset
            core::throw_file_error(error, path);
        }
    }
}

}  // namespace nimbrel::kernel
