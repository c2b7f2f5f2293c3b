/*
 * Runs real programs, mostly small shell scripts, through run_command and checks what comes back:
 * the two captured streams and the raw wait status, or an exception when the program cannot start
 * or passes a limit. The scripts inspect their own process through /proc to show what a child
 * inherits. Tests that alter this process's signals, descriptors or environment restore them
 * before checking most results, since a failed ASSERT leaves the test at once. The limit tests
 * also check that no child is left unreaped, which relies on the test process having no other
 * children.
 */
#include "containers/tool/runner.hpp"

#include "containers/duration_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// Ten seconds and 64 MiB for each stream, well above the 8 MiB that the largest script here
// writes, so tests using it do not meet a limit.
constexpr RunLimits kRoomy{10s, 64 * 1024 * 1024};

RunResult shell(const std::string& script, RunLimits limits = kRoomy) {
    return run_command("sh", {"-c", script}, limits);
}

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

// A file that cannot be opened reads as an empty string. The time limit test depends on that: atoi
// then gives 0, which its ASSERT_GT rejects.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// True once the process is gone or only a zombie left to another parent.
bool process_gone(pid_t pid) {
    // Polls for about two seconds (200 times 10 ms), because a killed process may take a moment to
    // disappear and an orphan is reaped by some other process.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        if (text.empty()) return true;
        // The name field may itself contain spaces or parentheses, so the last ')' marks its end.
        // In "42 (sleep) Z 1" the state letter is two characters after it.
        auto after_name = text.rfind(')');
        if (after_name != std::string::npos && text.substr(after_name + 2, 1) == "Z") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(run_command, arguments_reach_the_program_as_they_are_with_no_shell) {
    // printf repeats its format for each remaining argument, so the brackets show where every
    // argument begins and ends, and the empty one still appears as [].
    RunResult r = run_command("printf", {"[%s]", "two words", "\"quoted\"", "$HOME", "*", "", "a;b|c"}, kRoomy);
    EXPECT_EQ(r.out, "[two words][\"quoted\"][$HOME][*][][a;b|c]");
    EXPECT_EQ(r.err, "");
}

TEST(run_command, both_streams_are_read_at_the_same_time) {
    // A reader that took one stream to its end first would wait for ever on a
    // child blocked writing the other into a full pipe.
    for (std::string first : {"1", "2"}) {
        std::string second = first == "1" ? "2" : "1";
        SCOPED_TRACE("megabytes on " + first + " first");
        // The first pipeline must finish before the second starts, and 8 MiB far exceeds a pipe's
        // usual capacity. Turning the zero bytes into a different letter for each stream lets the
        // checks below detect mixed output as well as lost bytes.
        RunResult r = shell("head -c 8388608 /dev/zero | tr '\\0' a >&" + first +
                            "; head -c 5242880 /dev/zero | tr '\\0' b >&" + second);
        const std::string& big = first == "1" ? r.out : r.err;
        const std::string& other = first == "1" ? r.err : r.out;
        EXPECT_EQ(big.size(), 8u << 20);
        EXPECT_EQ(other.size(), 5u << 20);
        EXPECT_EQ(big.find_first_not_of('a'), std::string::npos);
        EXPECT_EQ(other.find_first_not_of('b'), std::string::npos);
    }
}

TEST(run_command, reports_how_the_child_ended) {
    RunResult exited = shell("echo out; echo err >&2; exit 3");
    EXPECT_EQ(exited.out, "out\n");
    EXPECT_EQ(exited.err, "err\n");
    ASSERT_TRUE(WIFEXITED(exited.wait_status));
    EXPECT_EQ(WEXITSTATUS(exited.wait_status), 3);

    // $$ is the shell's own process id, so the direct child dies by the signal. What it wrote
    // beforehand must still be returned.
    RunResult killed = shell("echo partial; kill -TERM $$");
    EXPECT_EQ(killed.out, "partial\n");
    ASSERT_TRUE(WIFSIGNALED(killed.wait_status));
    EXPECT_EQ(WTERMSIG(killed.wait_status), SIGTERM);
}

TEST(run_command, child_inherits_environment_and_standard_input) {
    ::setenv("NIMBREL_RUNNER_PROBE", "inherited value", 1);
    EXPECT_EQ(shell("printf %s \"$NIMBREL_RUNNER_PROBE\"").out, "inherited value");
    ::unsetenv("NIMBREL_RUNNER_PROBE");

    // Whatever standard input is (a terminal, /dev/null, or closed), the child has the same.
    char own_stdin[512] = {};
    // readlink adds no terminator, so the zeroed buffer and the byte held back supply one. With
    // descriptor 0 closed it returns -1, and the expected text becomes the same word the script
    // falls back to.
    std::string expected = ::readlink("/proc/self/fd/0", own_stdin, sizeof own_stdin - 1) > 0 ? own_stdin : "closed";
    EXPECT_EQ(shell("readlink /proc/$$/fd/0 2>/dev/null || echo closed").out, expected + "\n");
}

TEST(run_command, child_gets_only_the_three_standard_streams) {
    // A descriptor opened without close-on-exec, as a library might, far from the pipes.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 57 would reach the child unless
    // run_command keeps it out.
    ASSERT_EQ(::dup2(leaky, 57), 57);
    // ls lists the shell's descriptors, not its own; ":" keeps the shell from exec'ing ls.
    RunResult r = shell("ls /proc/$$/fd; :");
    ::close(57);
    ::close(leaky);
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(run_command, child_starts_with_no_signal_blocked_or_ignored) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // A blocked mask and ignored signals both survive fork and exec, so without a reset the child
    // would start with this thread's settings.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    // exec replaces the shell with grep, so /proc/self is the very process run_command started.
    RunResult r = shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(r.out.starts_with("SigBlk:\t")) << r.out;
    // Reads the hexadecimal mask after the field name. A missing field gives all ones, so it fails
    // the comparison instead of passing as zero.
    auto field = [&](std::string_view name) {
        auto at = r.out.find(name);
        return at == std::string::npos ? ~0ull : std::stoull(r.out.substr(at + name.size()), nullptr, 16);
    };
    // Signal n is bit n - 1 in these masks: signals 32 and 33 are bits 31 and 32, together
    // 0x180000000, the value masked out below.
    EXPECT_EQ(field("SigBlk:\t"), 0u) << r.out;
    // The C library's spawn leaves its two internal real-time signals (32, 33)
    // ignored; every signal a program handles in the ordinary way is default.
    EXPECT_EQ(field("SigIgn:\t") & ~0x180000000ull, 0u) << r.out;
}

TEST(run_command, program_that_cannot_be_started_is_refused) {
    std::string plain_file = temp_path("not-executable");
    std::string bad_format = temp_path("bad-format");
    std::ofstream(plain_file) << "#!/bin/sh\necho hi\n";
    // With execute permission but no "#!" line or binary header, the kernel answers ENOEXEC.
    // execvp would then hand the file to a shell; here a refusal is expected.
    std::ofstream(bad_format) << "neither a script nor a binary\n";
    ::chmod(plain_file.c_str(), 0644);
    ::chmod(bad_format.c_str(), 0755);
    struct Case {
        std::string program;
        int error;
        std::string what;
    };
    const Case cases[] = {
        {"nimbrel-no-such-program", ENOENT, "[Errno 2] No such file or directory: 'nimbrel-no-such-program'"},
        {plain_file, EACCES, "[Errno 13] Permission denied: '" + plain_file + "'"},
        {"/", EACCES, "[Errno 13] Permission denied: '/'"},
        {bad_format, ENOEXEC, "[Errno 8] Exec format error: '" + bad_format + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The failure must arrive as an exception carrying the errno value, not as a result whose
        // wait status hides it.
        try {
            run_command(c.program, {"info"}, kRoomy);
            ADD_FAILURE() << "started";
        } catch (const SpawnRefused& e) {
            EXPECT_EQ(e.error_number, c.error);
            EXPECT_EQ(e.what(), c.what);
        }
    }
    std::filesystem::remove(plain_file);
    std::filesystem::remove(bad_format);
}

TEST(run_command, time_limit_kills_the_child_and_what_it_started) {
    // Each case leaves a sleeping process behind if only the shell were killed.
    const std::string pid_file = temp_path("grandchild");
    const std::string cases[] = {
        "sleep 30 & echo $! >" + pid_file + "; wait",                  // still running
        "exec >&- 2>&-; sleep 30 & echo $! >" + pid_file + "; wait",   // streams closed early
        "sleep 30 & echo $! >" + pid_file + "; exit 0",                // gone, its helper holds the pipes
    };
    for (const auto& script : cases) {
        SCOPED_TRACE(script);
        // Removed so that a process id left by the previous case cannot be mistaken for this
        // one's.
        std::filesystem::remove(pid_file);
        auto start = std::chrono::steady_clock::now();
        try {
            // The 300 ms must be long enough for the script to write the process id, and is far
            // shorter than the 30 s sleep.
            shell(script, {300ms, 1024});
            ADD_FAILURE() << "ended by itself";
        } catch (const RunLimitExceeded& e) {
            EXPECT_STREQ(e.what(), "'sh -c' did not finish within 300 ms and was killed");
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, 10s);  // the limit, not the sleep, ended the wait
        pid_t grandchild = std::atoi(read_text(pid_file).c_str());
        ASSERT_GT(grandchild, 0);
        // The sleeping process was started by the shell, so this process cannot wait for it and
        // looks in /proc instead.
        EXPECT_TRUE(process_gone(grandchild));
        // waitpid returns -1 when there are no children at all; 0 would mean one still running,
        // and a positive id one that had ended unreaped.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of the test is left";
    }
    std::filesystem::remove(pid_file);
}

TEST(run_command, output_limit_applies_to_each_stream) {
    // Exactly 1000 bytes is allowed, and 2000 in total passes because each stream is counted
    // separately. The cases below fail at 1001.
    EXPECT_EQ(shell("head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2", {10s, 1000}).out.size(), 1000u);
    struct Case {
        std::string script, what;
    };
    const Case cases[] = {
        {"head -c 1001 /dev/zero", "'sh -c' wrote more than 1000 bytes to its standard output and was killed"},
        {"head -c 1001 /dev/zero >&2", "'sh -c' wrote more than 1000 bytes to its standard error and was killed"},
        {"while :; do echo yes; done", "'sh -c' wrote more than 1000 bytes to its standard output and was killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            shell(c.script, {10s, 1000});
            ADD_FAILURE() << "no failure";
        } catch (const RunLimitExceeded& e) {
            EXPECT_EQ(e.what(), c.what);
        }
    }
    // A program given by its path is named by its name.
    try {
        run_command("/bin/sh", {"-c", "head -c 1001 /dev/zero"}, {10s, 1000});
        ADD_FAILURE() << "no failure";
    } catch (const RunLimitExceeded& e) {
        EXPECT_STREQ(e.what(), "'sh -c' wrote more than 1000 bytes to its standard output and was killed");
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of the test is left";
}

// A value that is not a whole number of seconds stays in milliseconds, so 1500 ms is not rounded
// or written as a fraction.
TEST(describe_duration, whole_seconds_or_milliseconds) {
    EXPECT_EQ(describe_duration(30s), "30 s");
    EXPECT_EQ(describe_duration(250ms), "250 ms");
    EXPECT_EQ(describe_duration(1500ms), "1500 ms");
}
