// The check behind the log line for a Docker socket that refuses the service:
// it tells a refusal for want of permission from every other way a socket can
// fail, names the group (or owner) the socket needs, and logs once. Each case
// runs in a child that has dropped root for the user and groups it names.
#include "containers/engine/socket_access.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The usual uid of nobody on Linux; some cases use the same number as a group. The expected texts
// spell out 65534 and 4242, so a change to either constant has to be made there too.
constexpr uid_t kNobody = 65534;
constexpr gid_t kSocketGroup = 4242;

// A listening unix socket at `path` with this owner group and mode.
int listen_at(const std::string& path, gid_t group, mode_t mode) {
    // Zeroed first because copy() adds no terminator: with at most size - 1 characters copied, the
    // last byte stays 0. A path too long would be cut here, and the chown of the full path would
    // then fail and throw.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind() creates the socket file, so the owner and mode can only be set after it. The backlog
    // of 8 is small enough for a later test to fill.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen at " + path);
    // The mode is set explicitly because the one bind() gives depends on the umask. On Linux
    // connecting needs write permission on the file, which is what the cases vary.
    if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot set the owner and mode of " + path);
    // The caller owns the descriptor. Closing it ends the listening but leaves the file in place.
    return fd;
}

// What `body` returns when run as uid 65534 with exactly `groups` (the first
// is the primary group), in a child process.
std::string as_nobody(const std::vector<gid_t>& groups, const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    // Dropping root cannot be undone, so a child does it and the test process stays root for the
    // next case.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // The user goes last: once uid 65534 is set, the process may no longer change its groups.
        // setgroups() replaces the whole list, so none of root's groups remain to let the child
        // in. `groups` must not be empty, since its first entry becomes the primary group.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(groups.front()) != 0 ||
            ::setuid(kNobody) != 0)
            ::_exit(3);
        // Only the returned text reaches the parent. A gtest expectation that failed in here would
        // be lost with the child, so `body` hands back what is to be checked.
        std::string out = body();
        ssize_t written = ::write(pipe_fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    // Ends when the last write end is closed, which is why the parent closed its own copy above.
    // Reading comes before waitpid() because a child with more text than the pipe holds could not
    // exit until it is read.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 3 means that the user or groups could not be changed, 4 that the text was not
    // written whole. The message shows the raw wait status, so code 3 appears as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child as nobody failed, status " + std::to_string(status));
    return out;
}

// Makes text of the optional result so that it can cross the pipe; "none" keeps no refusal apart
// from an empty description.
std::string refusal_text(const std::string& path) {
    auto refusal = socket_refusal(path);
    return refusal ? describe_socket_refusal(*refusal) : "none";
}

class socket_access : public ::testing::Test {
protected:
    void SetUp() override {
        // Root is needed to give a socket to a foreign group and to switch user; without it this
        // stops the test before its body.
        ASSERT_EQ(::geteuid(), 0u) << "the cases change to another user: run the test as root";
        // The process id keeps two runs at the same time out of each other's directory.
        dir_ = fs::temp_directory_path() / ("nimbrel-socket-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The child must be able to pass through the directory. Under a strict umask it could not,
        // and even the open socket would seem to refuse it.
        fs::permissions(dir_, fs::perms(0755));
    }
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
        fs::remove_all(dir_);
    }
    // Hides the system call of the same name inside the fixture, hence ::socket in the tests
    // below. The descriptor goes to fds_, which TearDown closes.
    std::string socket(const std::string& name, gid_t group, mode_t mode) {
        std::string path = (dir_ / name).string();
        fds_.push_back(listen_at(path, group, mode));
        return path;
    }
    fs::path dir_;
    std::vector<int> fds_;
};

}  // namespace

TEST_F(socket_access, names_what_a_refusing_socket_needs_and_nothing_else) {
    const std::string group_socket = socket("group.sock", kSocketGroup, 0660);
    const std::string owner_socket = socket("owner.sock", kSocketGroup, 0600);
    const std::string open_socket = socket("open.sock", kSocketGroup, 0666);
    // A socket file whose listener has gone: the daemon is down, no matter of groups.
    const std::string dead_socket = socket("dead.sock", kSocketGroup, 0666);
    ::close(fds_.back());
    // Taken off the list so that TearDown does not close the same number again, when it may belong
    // to something else.
    fds_.pop_back();
    const std::string needs_group =
        "The Docker socket " + group_socket +
        " refuses this service (user 65534, group 65534): it needs group 4242, so the container figures fail until "
        "the service has it. In a container pass the socket's group: docker run --group-add 4242 (the host's stat -c "
        "%g " + group_socket + " prints it; in compose.yaml, group_add: [\"4242\"]); otherwise add the service's user "
        "to group 4242.";
    struct Case {
        std::string what;
        std::string path;
        std::vector<gid_t> groups;
        std::string expected;
    };
    // The first group of each case is the primary one. owner.sock also belongs to group 4242, but
    // mode 0600 gives that group nothing, so the advice there must be to change the mode. Its
    // extra group 100 brings out the plural wording, "groups 65534 and 100".
    const Case cases[] = {
        {"not in the socket's group", group_socket, {kNobody}, needs_group},
        {"in it as a supplementary group", group_socket, {kNobody, kSocketGroup}, "none"},
        {"in it as the primary group", group_socket, {kSocketGroup}, "none"},
        {"a socket only its owner may use", owner_socket, {kNobody, 100},
         "The Docker socket " + owner_socket +
             " refuses this service (user 65534, groups 65534 and 100): it lets in its owner, user 0, alone, so the "
             "container figures fail. Give its group read and write access (chmod 660) and the service that group."},
        {"a socket open to everyone", open_socket, {kNobody}, "none"},
        {"a socket nobody listens on", dead_socket, {kNobody}, "none"},
        {"no socket", (dir_ / "missing.sock").string(), {kNobody}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_nobody(c.groups, [&] { return refusal_text(c.path); }), c.expected);
    }
}

TEST_F(socket_access, a_refusal_is_logged_once) {
    const std::string group_socket = socket("group.sock", kSocketGroup, 0660);
    // All three reports are made in one child, since what a child remembers ends with it, and the
    // log is captured there too.
    const std::string lines = as_nobody({kNobody}, [&] {
        LogCapture log;
        for (int i = 0; i < 3; ++i) report_socket_refusal_once(group_socket);
        std::string out;
        // Each line gets a newline of its own, so that counting newlines in the parent counts log
        // lines.
        for (const auto& line : log.lines()) out += line + "\n";
        return out;
    });
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find(" - ERROR - The Docker socket " + group_socket + " refuses this service"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("--group-add 4242"), std::string::npos) << lines;
}

TEST_F(socket_access, nothing_is_logged_for_a_socket_that_lets_the_service_in) {
    const std::string group_socket = socket("group.sock", kSocketGroup, 0660);
    const std::string lines = as_nobody({kNobody, kSocketGroup}, [&] {
        LogCapture log;
        report_socket_refusal_once(group_socket);
        return log.text();
    });
    EXPECT_EQ(lines, "");
}

TEST_F(socket_access, a_daemon_that_accepts_nothing_holds_up_no_check) {
    const std::string full_socket = socket("full.sock", kSocketGroup, 0666);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    full_socket.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // Connections nobody accepts, until the listener's backlog is full.
    bool full = false;
    for (int i = 0; i < 1024 && !full; ++i) {
        // Non-blocking, so that a full backlog answers EAGAIN; a blocking connect would wait here
        // for an accept that never comes. The descriptors are kept because each open connection
        // holds its place in the queue.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fds_.push_back(fd);
        full = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno == EAGAIN;
    }
    ASSERT_TRUE(full) << "the backlog did not fill";
    // A full queue is no matter of permission, so the answer is "none", and the check has to come
    // back without waiting for the daemon.
    EXPECT_EQ(as_nobody({kNobody}, [&] { return refusal_text(full_socket); }), "none");
}

TEST_F(socket_access, no_socket_at_all_is_said_once_at_start_as_no_failure) {
    LogCapture log;
    // An existing socket must leave the log empty, so the single line counted below can only come
    // from the second call.
    report_socket_absence(socket("there.sock", kSocketGroup, 0660));
    EXPECT_EQ(log.text(), "");
    report_socket_absence("/nonexistent/docker.sock");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" - ERROR - Container figures are off: there is no Docker daemon's socket at "
                                  "/nonexistent/docker.sock; they come on at the first scrape after one appears"),
              std::string::npos)
        << log.lines()[0];
}
