/*
 * Checks the functions that turn the text of the kernel's memory, load average and uptime files
 * into JSON, with literal strings in place of files and no server running. Each function takes the
 * whole text and either returns the finished JSON or throws std::invalid_argument. Whole answers
 * are compared where the layout matters, and single members are cut out with a small helper where
 * only one value does.
 */
#include "core/read_file.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "kernel/uptime.hpp"
#include "tests/support/process_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/floors.hpp"

namespace {

// The text of a member's value in an object's JSON text, as written.
std::string member_text(const std::string& json, const std::string& name) {
    // The quotes and colon make the match a whole member name. The value then runs to the next
    // comma or brace, so this suits plain values only; a string keeps its quotes, as in "4 kB". An
    // absent name yields a message that shows up in the failed comparison.
    const std::string key = "\"" + name + "\":";
    const auto at = json.find(key);
    if (at == std::string::npos) return "(no member " + name + " in " + json + ")";
    const auto begin = at + key.size();
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

}  // namespace

// (1000 - 333) / 1000 is 66.7 percent. Buffers comes before Cached in the input but after it in
// the answer, so lines are found by name and not by position.
TEST(ram_answer, keeps_the_kernel_texts_and_rounds_the_percentage) {
    auto answer = ram_answer(
        "MemTotal:        1000 kB\nMemFree:  100 kB\nMemAvailable:   333 kB\nBuffers: 7 kB\nCached: 8 kB\n");
    EXPECT_EQ(answer,
              R"({"total_memory_kb":"1000 kB","free_memory_kb":"100 kB","available_memory_kb":"333 kB",)"
              R"("cached_memory_kb":"8 kB","buffer_memory_kb":"7 kB","used_memory_percent":66.7})");
}

// More available than total is not clamped: (3 - 5) / 3 gives -66.67. With a repeated MemTotal,
// (20 - 10) / 20 gives 50.0, where the first line would have given 0.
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
        EXPECT_EQ(member_text(ram_answer(c.text), "used_memory_percent"), c.percent) << c.text;
}

TEST(ram_answer, absent_lines_read_not_available) {
    const std::string answer = ram_answer("MemTotal: 4 kB\n");
    EXPECT_EQ(member_text(answer, "total_memory_kb"), "\"4 kB\"");
    for (const char* key : {"free_memory_kb", "available_memory_kb", "cached_memory_kb", "buffer_memory_kb"})
        EXPECT_EQ(member_text(answer, key), "\"N/A\"") << key;
}

// A line that is absent is tolerated, but one that is present must hold a whole number, for
// MemAvailable as well as MemTotal.
TEST(ram_answer, refuses_totals_that_are_not_whole_numbers) {
    for (const char* text : {"MemTotal:\n", "MemTotal: lots kB\n", "MemTotal: 4 kB\nMemAvailable: 1.5 kB\n",
                             "MemTotal:    \nMemAvailable: 1 kB\n"})
        EXPECT_THROW(ram_answer(text), std::invalid_argument) << text;
}

// Words are split on any run of spaces or tabs and are not checked to be numbers, so letters pass
// through. Fewer than three words is an error.
TEST(loadavg_answer, answers_the_first_three_words_as_text) {
    EXPECT_EQ(loadavg_answer("0.00 1.50 12.25 1/467 12345\n"),
              R"({"load_avg_1m":"0.00","load_avg_5m":"1.50","load_avg_15m":"12.25"})");
    EXPECT_EQ(loadavg_answer("  a\tb   c"), R"({"load_avg_1m":"a","load_avg_5m":"b","load_avg_15m":"c"})");
    for (const char* text : {"", "\n", "0.1 0.2\n"}) EXPECT_THROW(loadavg_answer(text), std::invalid_argument);
}

// Parts are cut down, never rounded up: 59.99 leaves 59 seconds, and 3599.999 stays at 59 minutes
// 59 seconds instead of becoming an hour. The second word of the file may be missing.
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
    for (const auto& c : cases) EXPECT_EQ(uptime_answer(c.text), c.json) << c.text;
}

// The whole first word must be a finite number: 1.5x has text left over, inf and nan are not
// finite, and 1e400 is beyond the range of a double.
TEST(uptime_answer, refuses_an_empty_file_and_words_that_are_not_finite_numbers) {
    for (const char* text : {"", "  \n", "abc 1", "inf 1", "nan 1", "1.5x", "1e400"})
        EXPECT_THROW(uptime_answer(text), std::invalid_argument) << text;
}
