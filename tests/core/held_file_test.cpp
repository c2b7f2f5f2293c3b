// Reading a file through a descriptor each thread keeps: afresh on every
// read, and opened again when the path names another file.
#include "core/held_file.hpp"
#include "core/read_file.hpp"
#include "tests/support/process_state.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/floors.hpp"

namespace {

// This process's thread count, as the kernel's file gives it now.
long threads_now() {
    const std::string text(read_held_file("/proc/self/status"));
    auto at = text.find("\nThreads:");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + 9));
}

// A thread's first read opens its watch of the mounts as well: done before a test counts descriptors.
void watch_the_mounts() { read_held_file("/proc/self/stat"); }

}  // namespace

TEST(read_held_file, reads_the_file_anew_each_time_through_one_held_descriptor) {
    watch_the_mounts();
    const std::size_t before = open_descriptors();
    const long threads = threads_now();
    ASSERT_GT(threads, 0);
    const std::size_t held = open_descriptors();
    EXPECT_EQ(held, before + 1);

    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(threads_now(), threads + 1);  // what the kernel says now, not what was read before
    stop = true;
    other.join();
    for (int i = 0; i < 100; ++i) threads_now();
    EXPECT_EQ(threads_now(), threads);
    EXPECT_EQ(open_descriptors(), held);
}

TEST(read_held_file, a_thread_that_ends_closes_what_it_held) {
    const std::size_t before = open_descriptors();
    std::thread reader([] { EXPECT_FALSE(read_held_file("/proc/self/stat").empty()); });
    reader.join();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(read_held_file, a_missing_file_is_not_found_and_nothing_is_held) {
    watch_the_mounts();
    const std::size_t before = open_descriptors();
    for (const std::string path : {"/proc/nimbrel-no-such-file", "/nimbrel-no-such-dir/meminfo"}) {
        try {
            read_held_file(path);
            ADD_FAILURE() << path << " was read";
        } catch (const FileNotFound& e) {
            EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + path + "'");
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(read_held_file, a_path_that_names_another_file_now_is_opened_afresh_and_the_old_one_closed) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("held_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "loadavg").string();
    auto write = [](const fs::path& to, const char* text) { std::ofstream(to, std::ios::binary) << text; };

    write(path, "one");
    EXPECT_EQ(read_held_file(path), "one");
    const std::size_t held = open_descriptors();
    write(dir / "next", "two");
    fs::rename(dir / "next", path);
    EXPECT_EQ(read_held_file(path), "two");
    EXPECT_EQ(open_descriptors(), held);
    fs::remove(path);
    EXPECT_THROW(read_held_file(path), FileNotFound);
    EXPECT_EQ(open_descriptors(), held - 1);
    fs::remove_all(dir);
}

TEST(read_held_file, a_file_larger_than_the_first_read_is_read_whole_and_afresh) {
    namespace fs = std::filesystem;
    const fs::path path = fs::temp_directory_path() / ("held_file_test_large_" + std::to_string(::getpid()));
    std::vector<char> buffer;
    for (std::size_t size : {40000u, 16384u, 5u, 70000u}) {  // past, at and under the first read's 16 KiB
        const std::string text(size, static_cast<char>('a' + size % 26));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;  // written in place
        EXPECT_TRUE(read_held_file(path.string(), buffer) == text) << size;
        EXPECT_EQ(read_held_file(path.string()), text) << size;
    }
    fs::remove(path);
}

// A file of /proc is not looked at again on every read, only once the mounts
// changed: a bind mount over one this thread holds, and its unmount, are read
// at once. In a child with a mount namespace of its own (root).
TEST(read_held_file, a_mount_over_a_held_proc_file_and_its_unmount_are_read_at_once) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("held_file_test_mount_" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << "9.10 9.20 9.30 1/100 42\n";
    auto child = [&] {
        auto fail = [](const char* what) {
            std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
            std::_Exit(1);
        };
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare (a mount namespace needs root)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
        // A thread begun in the new namespace, as the service's are: one that read before
        // the unshare watches the mounts of the namespace it began in.
        std::thread reader([&] {
            const std::string kernel_text(read_held_file("/proc/loadavg"));
            if (kernel_text.find('/') == std::string::npos) fail("the kernel's /proc/loadavg");
            for (int i = 0; i < 3; ++i) {
                if (::mount(file.c_str(), "/proc/loadavg", nullptr, MS_BIND, nullptr) != 0) fail("bind mount");
                if (read_held_file("/proc/loadavg") != "9.10 9.20 9.30 1/100 42\n") fail("the file mounted over it");
                if (::umount2("/proc/loadavg", MNT_DETACH) != 0) fail("umount");
                if (read_held_file("/proc/loadavg").find("9.10") != std::string_view::npos) fail("the kernel's again");
            }
        });
        reader.join();
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    fs::remove(file);
}
