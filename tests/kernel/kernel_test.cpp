#include "core/read_file.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "kernel/proc_file.hpp"
#include "kernel/uptime.hpp"
#include "tests/support/process_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/floors.hpp"

namespace {

// This process's thread count, as the kernel's file gives it now.
long threads_now() {
    std::string text = read_proc_file("/proc/self/status");
    auto at = text.find("\nThreads:");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + 9));
}

}  // namespace

TEST(read_proc_file, reads_the_file_anew_each_time_through_one_kept_descriptor) {
    const std::size_t before = open_descriptors();
    const long threads = threads_now();
    ASSERT_GT(threads, 0);
    const std::size_t kept = open_descriptors();
    EXPECT_EQ(kept, before + 1);

    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(threads_now(), threads + 1);  // what the kernel says now, not what was read before
    stop = true;
    other.join();
    for (int i = 0; i < 100; ++i) threads_now();
    EXPECT_EQ(threads_now(), threads);
    EXPECT_EQ(open_descriptors(), kept);
}

TEST(read_proc_file, a_thread_that_ends_closes_what_it_kept) {
    const std::size_t before = open_descriptors();
    std::thread reader([] { EXPECT_FALSE(read_proc_file("/proc/self/stat").empty()); });
    reader.join();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(read_proc_file, a_missing_file_is_not_found_and_nothing_is_kept) {
    const std::size_t before = open_descriptors();
    for (const std::string path : {"/proc/nimbrel-no-such-file", "/nimbrel-no-such-dir/meminfo"}) {
        try {
            read_proc_file(path);
            ADD_FAILURE() << path << " was read";
        } catch (const FileNotFound& e) {
            EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + path + "'");
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(read_proc_file, a_path_that_names_another_file_now_is_opened_afresh_and_the_old_one_closed) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kernel_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "loadavg").string();
    auto write = [](const fs::path& to, const char* text) { std::ofstream(to, std::ios::binary) << text; };

    write(path, "one");
    EXPECT_EQ(read_proc_file(path), "one");
    const std::size_t kept = open_descriptors();
    write(dir / "next", "two");
    fs::rename(dir / "next", path);
    EXPECT_EQ(read_proc_file(path), "two");
    EXPECT_EQ(open_descriptors(), kept);
    fs::remove(path);
    EXPECT_THROW(read_proc_file(path), FileNotFound);
    EXPECT_EQ(open_descriptors(), kept - 1);
    fs::remove_all(dir);
}

TEST(ram_answer, keeps_the_kernel_texts_and_rounds_the_percentage) {
    auto answer = ram_answer(
        "MemTotal:        1000 kB\nMemFree:  100 kB\nMemAvailable:   333 kB\nBuffers: 7 kB\nCached: 8 kB\n");
    EXPECT_EQ(to_json_text(answer),
              R"({"total_memory_kb":"1000 kB","free_memory_kb":"100 kB","available_memory_kb":"333 kB",)"
              R"("cached_memory_kb":"8 kB","buffer_memory_kb":"7 kB","used_memory_percent":66.7})");
}

TEST(ram_answer, percentage_edge_cases) {
    struct Case {
        const char* text;
        const char* percent;
    } cases[] = {
        {"MemTotal: 4 kB\nMemAvailable: 2 kB\n", "50.0"},
        {"MemTotal: 4 kB\n", "100.0"},                     // no MemAvailable: all of it used
        {"MemAvailable: 4 kB\n", "0"},                     // no MemTotal: the integer 0
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", "0"},
        {"MemTotal: 32 kB\nMemAvailable: 31 kB\n", "3.12"},  // 3.125, a tie, to even
        {"MemTotal: 3 kB\nMemAvailable: 5 kB\n", "-66.67"},
        {"MemTotal: 10 kB\nMemTotal: 20 kB\nMemAvailable: 10 kB\n", "50.0"},  // the later line counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(ram_answer(c.text).as_object().at("used_memory_percent")), c.percent) << c.text;
}

TEST(ram_answer, absent_lines_read_not_available) {
    auto answer = ram_answer("MemTotal: 4 kB\n").as_object();
    EXPECT_EQ(answer.at("total_memory_kb"), "4 kB");
    for (const char* key : {"free_memory_kb", "available_memory_kb", "cached_memory_kb", "buffer_memory_kb"})
        EXPECT_EQ(answer.at(key), "N/A") << key;
}

TEST(ram_answer, refuses_totals_that_are_not_whole_numbers) {
    for (const char* text : {"MemTotal:\n", "MemTotal: lots kB\n", "MemTotal: 4 kB\nMemAvailable: 1.5 kB\n",
                             "MemTotal:    \nMemAvailable: 1 kB\n"})
        EXPECT_THROW(ram_answer(text), std::invalid_argument) << text;
}

TEST(loadavg_answer, answers_the_first_three_words_as_text) {
    EXPECT_EQ(to_json_text(loadavg_answer("0.00 1.50 12.25 1/467 12345\n")),
              R"({"load_avg_1m":"0.00","load_avg_5m":"1.50","load_avg_15m":"12.25"})");
    EXPECT_EQ(to_json_text(loadavg_answer("  a\tb   c")), R"({"load_avg_1m":"a","load_avg_5m":"b","load_avg_15m":"c"})");
    for (const char* text : {"", "\n", "0.1 0.2\n"}) EXPECT_THROW(loadavg_answer(text), std::invalid_argument);
}

TEST(uptime_answer, splits_seconds_into_days_hours_minutes_seconds) {
    struct Case {
        const char* text;
        const char* json;
    } cases[] = {
        {"90061.5 1.0\n", R"({"uptime_seconds":90061.5,"uptime_days":1,"uptime_hours":1,"uptime_minutes":1,"uptime_seconds_remainder":1})"},
        {"59.99 0\n", R"({"uptime_seconds":59.99,"uptime_days":0,"uptime_hours":0,"uptime_minutes":0,"uptime_seconds_remainder":59})"},
        {"0.00 0.00\n", R"({"uptime_seconds":0.0,"uptime_days":0,"uptime_hours":0,"uptime_minutes":0,"uptime_seconds_remainder":0})"},
        {"86400", R"({"uptime_seconds":86400.0,"uptime_days":1,"uptime_hours":0,"uptime_minutes":0,"uptime_seconds_remainder":0})"},
        {"3599.999", R"({"uptime_seconds":3599.999,"uptime_days":0,"uptime_hours":0,"uptime_minutes":59,"uptime_seconds_remainder":59})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(uptime_answer(c.text)), c.json) << c.text;
}

TEST(uptime_answer, refuses_an_empty_file_and_words_that_are_not_finite_numbers) {
    for (const char* text : {"", "  \n", "abc 1", "inf 1", "nan 1", "1.5x", "1e400"})
        EXPECT_THROW(uptime_answer(text), std::invalid_argument) << text;
}
