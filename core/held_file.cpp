#include "core/held_file.hpp"

#include "core/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbrel::core {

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

struct HeldFile {
    std::string path;
    int fd;
    FileIdentity identity;
    // A file of the kernel's /proc is never renamed over or removed: only a
    // mount can put another file at its path. It is looked at again only when
    // the mounts changed after this count of changes.
    bool in_proc;
    std::uint64_t checked_at_mount_change;
};

// This thread's open files (a handful), closed when the thread ends.
struct HeldFiles {
    std::vector<HeldFile> files;
    // The kernel marks /proc/thread-self/mountinfo for poll() whenever
    // a mount or unmount changes its mount namespace: a poll is a third of the
    // stat of a path under /proc/net, which walks two links and a namespace.
    // It watches the namespace the thread had at its first read: the service's
    // threads never move to another.
    int mounts = -2;  // -2: not opened yet; -1: cannot be watched
    std::uint64_t mount_changes = 0;

    HeldFiles() = default;
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;
    ~HeldFiles() {
        for (const auto& file : files) ::close(file.fd);
        if (mounts >= 0) ::close(mounts);
    }

    // The count of mount changes this thread has seen, or none when they cannot be watched.
    std::optional<std::uint64_t> mount_changes_now() {
        if (mounts == -2) mounts = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mounts < 0) return std::nullopt;
        pollfd watch{mounts, POLLPRI, 0};
        if (::poll(&watch, 1, 0) < 0) return std::nullopt;
        if (watch.revents & (POLLPRI | POLLERR)) ++mount_changes;
        return mount_changes;
    }
    HeldFile* find(const std::string& path) {
        auto it = std::find_if(files.begin(), files.end(), [&](const HeldFile& f) { return f.path == path; });
        return it == files.end() ? nullptr : &*it;
    }
    void forget(const std::string& path) {
        std::erase_if(files, [&](const HeldFile& file) {
            if (file.path != path) return false;
            ::close(file.fd);
            return true;
        });
    }
};

thread_local HeldFiles held;

// The descriptor held for `path`, when the path still names the file it was
// opened on, unchanged; otherwise the file the path names now, opened and held.
const HeldFile& file_named_now(const std::string& path) {
    HeldFile* file = held.find(path);
    // Taken before the path is looked at, so that a mount after it is seen by
    // the next call; only for a file of /proc, or one not held yet, which may be.
    std::optional<std::uint64_t> mount_changes;
    const bool polled = !file || file->in_proc;
    if (polled) mount_changes = held.mount_changes_now();
    if (file) {
        if (file->in_proc && mount_changes == file->checked_at_mount_change) return *file;
        struct stat now;
        if (::stat(path.c_str(), &now) != 0) {
            int error = errno;
            held.forget(path);
            throw_file_error(error, path);
        }
        if (file->identity == FileIdentity(now)) {
            file->checked_at_mount_change = mount_changes.value_or(0);
            return *file;
        }
        held.forget(path);
    }
    if (!polled) mount_changes = held.mount_changes_now();  // what is opened now may be of /proc
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_file_error(errno, path);
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
        int error = errno;
        ::close(fd);
        throw_file_error(error, path);
    }
    struct statfs filesystem;
    const bool in_proc = mount_changes && ::fstatfs(fd, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
    held.files.push_back({path, fd, FileIdentity(opened), in_proc, mount_changes.value_or(0)});
    return held.files.back();
}

}  // namespace

std::string_view read_held_file(const std::string& path, std::vector<char>& buffer) {
    const int fd = file_named_now(path).fd;
    std::size_t size = 0;
    for (;;) {
        if (size == buffer.size()) buffer.resize(std::max<std::size_t>(2 * buffer.size(), 16384));
        const std::size_t room = buffer.size() - size;
        const ssize_t n = ::pread(fd, buffer.data() + size, room, static_cast<off_t>(size));
        if (n >= 0) {
            size += static_cast<std::size_t>(n);
            // Less than asked is the end: of a regular file, and of a /proc file,
            // which the kernel writes whole for a read from its start. The read
            // that would return 0 would make it write the file once more.
            if (static_cast<std::size_t>(n) < room) return {buffer.data(), size};
        } else if (errno != EINTR) {
            int error = errno;
            held.forget(path);
            if (error == ESPIPE) return read_whole_file(path, buffer);  // a file that cannot be read at an offset
            throw_file_error(error, path);
        }
    }
}

std::string_view read_held_file(const std::string& path) {
    thread_local std::vector<char> buffer;
    return read_held_file(path, buffer);
}

}  // namespace nimbrel::core
