#include "containers/tool/runner.hpp"

#include "containers/duration_text.hpp"
#include "containers/tool/program_search.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace nimbrel::containers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// After both streams end the child has normally exited; if it lingers, look
// again after this long, up to the time limit.
constexpr auto kReapPollInterval = std::chrono::milliseconds(2);

std::string error_text(int error) {
    return std::generic_category().message(error);
}

[[noreturn]] void fail(std::string_view step, int error) {
    throw RunnerFailure(std::string(step) + ": " + error_text(error));
}

// A descriptor that is closed when it goes out of scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A pipe whose ends are close-on-exec from their creation, so that a child
// started by another thread at the same moment cannot inherit them. An end that
// lands on 0, 1 or 2 (the service started with a standard stream closed) is
// moved up, or the child's own redirections would overwrite it.
void make_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot create a pipe", errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (Descriptor* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail("cannot create a pipe", errno);
        end->reset(moved);
    }
}

// The started child, leader of its own process group. Unless it was reaped
// already, the destructor kills the group and waits for the child, so no
// failure on the way leaves a zombie or a running child behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) kill_and_reap();
    }

    // True once the child has ended and been reaped.
    bool try_reap() {
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid_, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            int error = errno;
            reaped_ = error == ECHILD;  // nothing left to reap
            fail("cannot wait for the program", error);
        }
        if (r == 0) return false;
        reaped_ = true;
        status_ = status;
        return true;
    }

    void kill_and_reap() {
        // The group, not only the child: a shell or helper it started dies too.
        ::kill(-pid_, SIGKILL);
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid_, &status, 0);
        while (r < 0 && errno == EINTR);
        reaped_ = true;
        status_ = status;
    }

    int status() const { return status_; }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

// The child's redirections and start attributes, released however the start goes.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup(int out_fd, int err_fd) {
        if (int e = posix_spawn_file_actions_init(&actions)) fail("cannot prepare the program's start", e);
        if (int e = posix_spawnattr_init(&attributes)) {
            posix_spawn_file_actions_destroy(&actions);
            fail("cannot prepare the program's start", e);
        }
        if (int e = configure(out_fd, err_fd)) {
            release();
            fail("cannot prepare the program's start", e);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() { release(); }

private:
    int configure(int out_fd, int err_fd) {
        int e = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        if (!e) e = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
        // Everything above the three standard streams is closed in the child, even
        // a descriptor that some library opened without close-on-exec.
        if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        // Own process group, so that a time-out can kill whatever the child started.
        // No blocked signals and default dispositions: the child does not inherit
        // the mask or the ignored signals of the thread that starts it.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        if (!e) e = posix_spawnattr_setpgroup(&attributes, 0);
        if (!e) e = posix_spawnattr_setsigmask(&attributes, &none);
        if (!e) e = posix_spawnattr_setsigdefault(&attributes, &all);
        if (!e)
            e = posix_spawnattr_setflags(&attributes,
                                         POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        return e;
    }
    void release() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

RunResult run_command(const std::string& program, const std::vector<std::string>& args, const RunLimits& limits) {
    const auto deadline = Clock::now() + limits.time_limit;
    // The command as its messages name it: the program by its name, not its path.
    const std::string name = program.substr(program.rfind('/') + 1);
    std::string command = "'" + name + (args.empty() ? "" : " " + args.front()) + "'";

    Descriptor out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    {
        SpawnSetup setup(out_write.get(), err_write.get());
        // Searched here first too: under an emulator the child's report of a failed start is lost.
        int e = program_search_error(program);
        if (!e) e = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        if (e) throw SpawnRefused(e, "[Errno " + std::to_string(e) + "] " + error_text(e) + ": '" + program + "'");
    }
    Child child(pid);
    // Only the child holds the write ends now: each stream ends when it closes its copy.
    out_write.close();
    err_write.close();

    RunResult result;
    Descriptor* streams[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&result.out, &result.err};
    const char* stream_names[2] = {"standard output", "standard error"};
    std::string buffer(kReadChunk, '\0');

    // The time left; once there is none, the child is killed and RunLimitExceeded thrown.
    auto time_left_or_kill = [&] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() > 0) return left;
        child.kill_and_reap();
        throw RunLimitExceeded(command + " did not finish within " + describe_duration(limits.time_limit) +
                               " and was killed");
    };

    while (out_read.is_open() || err_read.is_open()) {
        auto left = time_left_or_kill();
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) fds[i] = {streams[i]->get(), POLLIN, 0};  // -1 is skipped by poll
        int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("cannot wait for the program's output", errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail("cannot read the program's output", errno);
            }
            if (n == 0) {
                streams[i]->close();
                continue;
            }
            if (sinks[i]->size() + static_cast<std::size_t>(n) > limits.output_limit) {
                child.kill_and_reap();
                throw RunLimitExceeded(command + " wrote more than " + std::to_string(limits.output_limit) +
                                       " bytes to its " + stream_names[i] + " and was killed");
            }
            sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    // Both streams have ended; the child may still be running (it closed them,
    // or left them to a process it started that has since ended).
    while (!child.try_reap()) {
        time_left_or_kill();
        std::this_thread::sleep_for(kReapPollInterval);
    }
    result.wait_status = child.status();
    return result;
}

}  // namespace nimbrel::containers
