/*
 * Starts child programs with posix_spawnp, without a shell, and captures through pipes what they
 * write. run_program follows one child to its end: it drains both output pipes until they close or
 * the deadline passes, then reaps the child. ServiceProcess keeps a child in the background with
 * its standard error piped; wait_for_line and stop append what they read to err_, and either stop
 * or the destructor reaps the process. pid_ is above 0 only while there is a child still to reap.
 */
#include "tests/support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/floors.hpp"

extern char** environ;

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
    int out_pipe[2], err_pipe[2];
    ProgramResult result;
    // O_CLOEXEC keeps the original pipe descriptors out of the child. The copies that dup2 makes
    // on 1 and 2 do not carry the flag, so they survive the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The pointers borrow from program and args, which outlive the spawn call; the list must end
    // in a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // With the parent's write ends closed next, end of file arrives once the child side has closed
    // its copies; a write end left open here would keep the loop below waiting until the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool killed = false;
    char buf[8192];
    // Both pipes are served in one loop: reading one to its end first could leave the child
    // blocked on the other once that pipe is full.
    while (open_count > 0) {
        // Recomputed each round, so steady output cannot push the deadline back.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN; the read then returns 0 and leads to the close
            // below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so a finished pipe no longer
                // wakes the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

ProgramResult run_service(const std::vector<std::string>& args, int timeout_ms) {
    return run_program(SERVICE_BINARY, args, timeout_ms);
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args) : ServiceProcess(SERVICE_BINARY, args) {}

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    // Kept even when the spawn failed: the write end is closed by then, so a read reports the end
    // at once.
    err_fd_ = err_pipe[0];
}

// stop sets pid_ to -1 after reaping, so a process number the system may have reused is not
// signalled here.
ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Each call scans err_ from its start, so a line that arrived earlier is found again. Only
// complete lines are tested: with "ab\ncd" held, "ab" is checked, scanned becomes 3, and "cd"
// waits for its newline.
std::string ServiceProcess::wait_for_line(const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t scanned = 0;
    char buf[4096];
    for (;;) {
        for (;;) {
            auto line_end = err_.find('\n', scanned);
            if (line_end == std::string::npos) break;
            std::string line = err_.substr(scanned, line_end - scanned);
            scanned = line_end + 1;
            if (line.find(text) != std::string::npos) return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || err_fd_ < 0) return {};
        pollfd p{err_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n <= 0) return {};
        err_.append(buf, static_cast<std::size_t>(n));
    }
}

int ServiceProcess::stop(int signal_number, int timeout_ms) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal_number);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop can check the
    // deadline between short sleeps.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        ::usleep(10000);
    }
    pid_ = -1;
    // Collect what it wrote on the way out.
    char buf[4096];
    for (ssize_t n; (n = ::read(err_fd_, buf, sizeof buf)) > 0;) err_.append(buf, static_cast<std::size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int listening_port(const std::string& line) {
    auto colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(line.c_str() + colon + 1);
}
