/*
 * Exercises the summary extractors and name cleaning on small hand-written section maps. A test
 * builds its input with sections(), runs one extractor and compares the JSON text it gives, so
 * member order and number format (0 against 0.0) count as well as values. The tables of cases pin
 * the edges: text that is no number, totals of zero or less, rounding and overflow. Tests share no
 * state and can run in any order.
 */
#include "statefiles/summaries.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Turns nested braces into the map type the extractors take; a section with an empty list still
// gets its entry, with no keys inside.
SectionMap sections(std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> list) {
    SectionMap map;
    for (auto& [name, entries] : list) {
        EntryMap entry_map;
        for (auto& [key, value] : entries) entry_map.assign(key, value);
        map.assign(name, std::move(entry_map));
    }
    return map;
}

TEST(safe_int, reads_whole_numbers_and_gives_the_default_otherwise) {
    // Blanks around the number and a sign are accepted, but the whole remaining text must be
    // digits that fit 64 bits. The largest value is read as it is; a twenty-digit one gives the
    // default.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"12", 12}, {" 12\t", 12}, {"-3", -3}, {"+4", 4}, {"007", 7}, {"9223372036854775807", INT64_MAX},
        {"", 0},    {"*", 0},      {"1.5", 0}, {"12kB", 0}, {"1_000", 0}, {"99999999999999999999", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(safe_int(text), expected) << text;
    EXPECT_EQ(safe_int("x", 7), 7);
    EXPECT_EQ(safe_int("5", 7), 5);
}

TEST(cpu_summary, answers_host_under_the_section_name_as_it_stands) {
    // An absent host, as in cpu1, counts as 0. The quotes of "cpu0" stay part of the key and so
    // come out escaped in the JSON.
    auto data = sections({{"cpu", {{"host", "7"}, {"guest", "1"}}}, {"\"cpu0\"", {{"host", " 12 "}}}, {"cpu1", {}}});
    EXPECT_EQ(to_json_text(extract_cpu_summary(data)),
              R"({"cpu":{"usage":7},"\"cpu0\"":{"usage":12},"cpu1":{"usage":0}})");
}

TEST(cpu_summary, a_host_that_is_not_a_whole_number_fails) {
    // A host that is present but empty throws, unlike an absent one.
    for (std::string host : {"", "12.5", "abc"})
        EXPECT_THROW(extract_cpu_summary(sections({{"cpu", {{"host", host}}}})), std::invalid_argument) << host;
}

TEST(disks_summary, answers_every_member_in_order) {
    auto data = sections({{"\"disk1\"",
                           {{"id", "WDC_WD80EFAX"}, {"status", "DISK_OK"}, {"size", "3"}, {"fsFree", "2"},
                            {"fsUsed", "1"}, {"temp", "36"}, {"numErrors", "2"}}}});
    EXPECT_EQ(to_json_text(extract_disks_summary(data)),
              R"({"\"disk1\"":{"model":"WDC_WD80EFAX","status":"DISK_OK","total_space":3,"free_space":2,)"
              R"("used_space":1,"percent":33.33,"temperature":36,"errors":2}})");
}

TEST(disks_summary, absent_and_non_numeric_values) {
    // The size has to be positive here, or the disk would be left out and there would be no
    // defaults to look at.
    auto data = sections({{"disk2", {{"size", "8"}, {"temp", "*"}, {"numErrors", ""}}}});
    EXPECT_EQ(to_json_text(extract_disks_summary(data)),
              R"({"disk2":{"model":"","status":"","total_space":8,"free_space":0,"used_space":0,)"
              R"("percent":0.0,"temperature":0,"errors":0}})");
}

TEST(disks_summary, percent_is_rounded_to_two_decimals_ties_to_even_and_not_capped) {
    // 1 of 32 is exactly 3.125 and goes down to the even 3.12; 3 of 32 is exactly 9.375 and goes
    // up to the even 9.38. Usage above the size or below zero passes through, as in 5 of 3.
    const struct {
        const char* size;
        const char* used;
        const char* percent;
    } cases[] = {
        {"3", "1", "33.33"},  {"3", "0", "0.0"},    {"32", "1", "3.12"},   {"32", "3", "9.38"},
        {"3", "5", "166.67"}, {"2", "1", "50.0"},   {"3", "-1", "-33.33"}, {"7814026532", "5681540672", "72.71"},
    };
    for (const auto& c : cases) {
        auto summary = extract_disks_summary(sections({{"d", {{"size", c.size}, {"fsUsed", c.used}}}}));
        // Stops at a disk that was left out, before at() looks for it.
        ASSERT_TRUE(summary.contains("d")) << c.size;
        EXPECT_EQ(to_json_text(summary.at("d").at("percent")), c.percent) << c.used << " of " << c.size;
    }
}

TEST(disks_summary, leaves_out_disks_without_a_positive_size) {
    // Absent, fractional and wordy sizes all read as 0, so they drop out just as a literal 0 does.
    auto data = sections({{"zero", {{"size", "0"}}},
                          {"absent", {{"fsUsed", "1"}}},
                          {"negative", {{"size", "-5"}}},
                          {"fraction", {{"size", "1.5"}}},
                          {"words", {{"size", "big"}}},
                          {"kept", {{"size", "1"}}}});
    auto summary = extract_disks_summary(data);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_TRUE(summary.contains("kept"));
}

TEST(shares_summary, answers_every_member_in_order) {
    // The total is not in the input: it is free plus used, 1 + 2 = 3.
    auto data = sections({{"appdata", {{"free", "1"}, {"used", "2"}}}});
    EXPECT_EQ(to_json_text(extract_shares_summary(data)),
              R"({"appdata":{"total_space":3,"free_space":1,"used_space":2,"percent_used":66.66666666666666}})");
}

TEST(shares_summary, percent_used_is_not_rounded_and_is_the_integer_0_for_an_empty_total) {
    // The text tells two zeros apart: a total of 0 or less gives the integer 0, while 0 used of 3
    // is a real division and gives 0.0. Unreadable numbers count as 0, so free "x" with 2 used
    // makes a total of 2 and 100.0 percent.
    const struct {
        std::vector<std::pair<std::string, std::string>> entries;
        const char* percent_used;
    } cases[] = {
        {{{"free", "9999999"}, {"used", "1"}}, "9.999999999999999e-06"},
        {{{"free", "0"}, {"used", "0"}}, "0"},
        {{}, "0"},
        {{{"free", "-2"}, {"used", "1"}}, "0"},
        {{{"free", "x"}, {"used", "2"}}, "100.0"},
        {{{"free", "3"}, {"used", "1.5"}}, "0.0"},
    };
    for (const auto& c : cases) {
        auto summary = extract_shares_summary(sections({{"s", c.entries}}));
        EXPECT_EQ(to_json_text(summary.at("s").at("percent_used")), c.percent_used);
    }
}

TEST(shares_summary, a_total_beyond_64_bits_fails_instead_of_wrapping) {
    // The first number is the largest a signed 64-bit integer holds, so adding 1 has no valid
    // result.
    auto data = sections({{"s", {{"free", "9223372036854775807"}, {"used", "1"}}}});
    EXPECT_THROW(extract_shares_summary(data), std::overflow_error);
}

TEST(name_cleaning, removes_the_quote_runs_at_both_ends_only) {
    // A space outside the quotes shields them, and a name made only of quotes becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"\"disk1\"", "disk1"}, {"disk1", "disk1"},         {"\"\"disk1\"\"\"", "disk1"}, {"\"\"\"\"", ""},
        {"\"a\"b\"", "a\"b"},   {" \"a\" ", " \"a\" "},     {"\"Time Machine\"", "Time Machine"},
        {"", ""},               {"\"flash \"", "flash "},
    };
    for (const auto& [name, cleaned] : cases) EXPECT_EQ(clean_name(name), cleaned) << name;
}

TEST(name_cleaning, a_later_name_that_cleans_the_same_replaces_the_earlier_in_its_place) {
    // The first key becomes a and keeps its first place, but ends with the value 3 of the last
    // one.
    JsonObject summaries{{"\"a\"", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(to_json_text(clean_names(summaries)), R"({"a":3,"b":2})");
}

}  // namespace
