/*
 * Finds out whether the Docker socket turns this process away, and puts the remedy into a log
 * line. A trial connection decides; only after a refusal is the socket's file examined for its
 * owner, group and mode, which choose between two messages: open the socket to its group, or give
 * the service that group. A process-wide flag keeps the refusal to one log line. Absence is a
 * separate check that looks at the path and makes no connection.
 */
#include "containers/engine/socket_access.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace nimbrel::containers {

namespace {

// Whether a connection to the socket was refused for want of permission.
bool connect_refused(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` must hold the path and its closing NUL: on Linux it has 108 bytes, so a path of
    // 107 characters still fits and one of 108 is answered with false, never truncated.
    if (socket_path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // Non-blocking: a daemon that accepts nothing with its backlog full holds no one up;
    // a refusal for want of permission comes at once either way.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Saved before `close`, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // ECONNREFUSED (nobody listening) or EAGAIN (backlog full) gives false: these are not matters
    // of permission.
    return result != 0 && (error == EACCES || error == EPERM);
}

// "65534, groups 65534 and 100": who this process is, as the kernel checks it.
std::string describe_process() {
    std::string text = std::to_string(::geteuid()) + ", group";
    // The first call only counts the groups. The extra slot keeps the size above zero, because
    // with a size of 0 the second call would count again and fill nothing.
    std::vector<gid_t> groups(1 + std::max(0, ::getgroups(0, nullptr)));
    groups.resize(std::max(0, ::getgroups(static_cast<int>(groups.size()), groups.data())));
    // The effective group comes first; the supplementary list may repeat it, so duplicates are
    // skipped.
    std::vector<gid_t> all{::getegid()};
    for (gid_t g : groups)
        if (std::find(all.begin(), all.end(), g) == all.end()) all.push_back(g);
    text += all.size() > 1 ? "s " : " ";
    // Groups 100, 200 and 300 give "100, 200 and 300"; the last one takes " and " in place of the
    // comma.
    for (std::size_t i = 0; i < all.size(); ++i)
        text += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + std::to_string(all[i]);
    return text;
}

std::atomic<bool> refusal_reported{false};

}  // namespace

std::optional<SocketRefusal> socket_refusal(const std::string& socket_path) {
    if (!connect_refused(socket_path)) return std::nullopt;
    SocketRefusal refusal{.socket_path = socket_path};
    struct stat st{};
    // If the file cannot be examined, the defaults stay: owner 0, group 0 and `group_may_connect`
    // true.
    if (::stat(socket_path.c_str(), &st) == 0) {
        refusal.owner = st.st_uid;
        refusal.group = st.st_gid;
        // Linux asks for write permission on the socket to connect, so the group's write bit alone
        // decides.
        refusal.group_may_connect = (st.st_mode & S_IWGRP) != 0;
    }
    return refusal;
}

bool socket_absent(const std::string& socket_path) {
    struct stat st{};
    return ::stat(socket_path.c_str(), &st) != 0 && errno == ENOENT;
}

void report_socket_absence(const std::string& socket_path) {
    if (socket_absent(socket_path))
        core::logger().error(
            "Container figures are off: there is no Docker daemon's socket at {}; they come on at the first scrape "
            "after one appears",
            socket_path);
}

std::string describe_socket_refusal(const SocketRefusal& refusal) {
    const std::string who = describe_process();
    if (!refusal.group_may_connect)
        return fmt::format(
            "The Docker socket {} refuses this service (user {}): it lets in its owner, user {}, alone, so the "
            "container figures fail. Give its group read and write access (chmod 660) and the service that group.",
            refusal.socket_path, who, refusal.owner);
    return fmt::format(
        "The Docker socket {0} refuses this service (user {1}): it needs group {2}, so the container figures fail "
        "until the service has it. In a container pass the socket's group: docker run --group-add {2} (the host's "
        "stat -c %g {0} prints it; in compose.yaml, group_add: [\"{2}\"]); otherwise add the service's user to "
        "group {2}.",
        refusal.socket_path, who, refusal.group);
}

void report_socket_refusal_once(const std::string& socket_path) {
    if (refusal_reported.load()) return;
    const std::optional<SocketRefusal> refusal = socket_refusal(socket_path);
    // The flag is set only once a refusal is found, so a call that meets none leaves later calls
    // free to report. When threads find one together, the exchange lets a single one log.
    if (!refusal || refusal_reported.exchange(true)) return;
    core::logger().error("{}", describe_socket_refusal(*refusal));
}

}  // namespace nimbrel::containers
