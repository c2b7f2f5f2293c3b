/*
 * Checks how the text of a state file turns into the JSON of the CPU, disk and share answers,
 * without a server or a file. Text is scanned with scan_ini_text, the scan goes to one of the
 * extract functions, and the result is mostly compared as JSON, so member order and number format
 * count. Repeats of a raw section name are settled during extraction; clean_names then strips
 * quotes and settles the names that have become equal. Random texts check these rules against a
 * plain rewriting of the text, and fixed texts pin them by hand.
 */
#include "statefiles/ini_scanner.hpp"
#include "statefiles/summaries.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

using SectionList = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// The sections written as a state file (each value quoted, which the scan
// takes off) and scanned as the routes scan it.
struct Scanned {
    // Names are put between the brackets as given, so a test that wants a quoted name passes the
    // quotes itself. Values are not escaped.
    explicit Scanned(const SectionList& list) {
        for (const auto& [name, entries] : list) {
            text += "[" + name + "]\n";
            for (const auto& [key, value] : entries) text += key + "=\"" + value + "\"\n";
            if (entries.empty()) text += "\n";
        }
        scan_ini_text(text, lf_text, scanned);
    }
    // Not copyable, so the scan stays with the very text and buffer it was made from.
    Scanned(const Scanned&) = delete;
    std::string text, lf_text;
    ScannedText scanned;
};

// Blanks around the number and a sign are accepted, but the whole text must be a number: "12kB" is
// not 12. A value too large for 64 bits gives the default instead of the nearest limit. The
// default is 0 unless a second argument names another.
TEST(safe_int, reads_whole_numbers_and_gives_the_default_otherwise) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"12", 12}, {" 12\t", 12}, {"-3", -3}, {"+4", 4}, {"007", 7}, {"9223372036854775807", INT64_MAX},
        {"", 0},    {"*", 0},      {"1.5", 0}, {"12kB", 0}, {"1_000", 0}, {"99999999999999999999", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(safe_int(text), expected) << text;
    EXPECT_EQ(safe_int("x", 7), 7);
    EXPECT_EQ(safe_int("5", 7), 5);
}

// Names keep their quotes, since this summary is not passed through clean_names. A section without
// host counts as 0.
TEST(cpu_summary, answers_host_under_the_section_name_as_it_stands) {
    const Scanned data(SectionList{{"cpu", {{"host", "7"}, {"guest", "1"}}}, {"\"cpu0\"", {{"host", " 12 "}}}, {"cpu1", {}}});
    EXPECT_EQ(summaries_json(extract_cpu_summary(data.scanned)),
              R"({"cpu":{"usage":7},"\"cpu0\"":{"usage":12},"cpu1":{"usage":0}})");
}

// A host that is present must be a number, and even an empty one throws. This is stricter than
// safe_int, which would turn these three texts into 0.
TEST(cpu_summary, a_host_that_is_not_a_whole_number_fails) {
    for (std::string host : {"", "12.5", "abc"}) {
        const Scanned data(SectionList{{"cpu", {{"host", host}}}});
        EXPECT_THROW(extract_cpu_summary(data.scanned), std::invalid_argument) << host;
    }
}

TEST(disks_summary, answers_every_member_in_order) {
    // The quotes are still in the name of the result, because extraction does not clean names;
    // that is a separate step.
    const Scanned data(SectionList{{"\"disk1\"",
                           {{"id", "WDC_WD80EFAX"}, {"status", "DISK_OK"}, {"size", "3"}, {"fsFree", "2"},
                            {"fsUsed", "1"}, {"temp", "36"}, {"numErrors", "2"}}}});
    EXPECT_EQ(summaries_json(extract_disks_summary(data.scanned)),
              R"({"\"disk1\"":{"model":"WDC_WD80EFAX","status":"DISK_OK","total_space":3,"free_space":2,)"
              R"("used_space":1,"percent":33.33,"temperature":36,"errors":2}})");
}

// A key that is absent and a value that is no number end the same way: 0 for numbers, while absent
// texts become empty strings. The disk itself stays, as its size is positive.
TEST(disks_summary, absent_and_non_numeric_values) {
    const Scanned data(SectionList{{"disk2", {{"size", "8"}, {"temp", "*"}, {"numErrors", ""}}}});
    EXPECT_EQ(summaries_json(extract_disks_summary(data.scanned)),
              R"({"disk2":{"model":"","status":"","total_space":8,"free_space":0,"used_space":0,)"
              R"("percent":0.0,"temperature":0,"errors":0}})");
}

TEST(disks_summary, percent_is_rounded_to_two_decimals_ties_to_even_and_not_capped) {
    const struct {
        const char* size;
        const char* used;
        const char* percent;
    } cases[] = {
        {"3", "1", "33.33"},  {"3", "0", "0.0"},    {"32", "1", "3.12"},   {"32", "3", "9.38"},
        {"3", "5", "166.67"}, {"2", "1", "50.0"},   {"3", "-1", "-33.33"}, {"7814026532", "5681540672", "72.71"},
    };
    for (const auto& c : cases) {
        const Scanned data(SectionList{{"d", {{"size", c.size}, {"fsUsed", c.used}}}});
        auto summary = extract_disks_summary(data.scanned);
        // Fatal, because the next line dereferences the result.
        ASSERT_NE(summary.find("d"), nullptr) << c.size;
        EXPECT_EQ(format_double(summary.find("d")->percent), c.percent) << c.used << " of " << c.size;
    }
}

// Size must come out above 0: a missing one, "1.5" and "big" are read as 0 and fall out along with
// the real 0 and -5.
TEST(disks_summary, leaves_out_disks_without_a_positive_size) {
    const Scanned data(SectionList{{"zero", {{"size", "0"}}},
                          {"absent", {{"fsUsed", "1"}}},
                          {"negative", {{"size", "-5"}}},
                          {"fraction", {{"size", "1.5"}}},
                          {"words", {{"size", "big"}}},
                          {"listed", {{"size", "1"}}}});
    auto summary = extract_disks_summary(data.scanned);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary.find("listed"), nullptr);
}

TEST(shares_summary, answers_every_member_in_order) {
    const Scanned data(SectionList{{"appdata", {{"free", "1"}, {"used", "2"}}}});
    EXPECT_EQ(summaries_json(extract_shares_summary(data.scanned)),
              R"({"appdata":{"total_space":3,"free_space":1,"used_space":2,"percent_used":66.66666666666666}})");
}

// The integer 0 stands for any total that is not positive, so free -2 and used 1, a total of -1,
// gives it too. Values that are no number count as 0: "x" free and 2 used is 2 of 2, 100.0, and 3
// free with "1.5" used is 0 of 3, the floating 0.0.
TEST(shares_summary, percent_used_is_not_rounded_and_is_the_integer_0_for_an_empty_total) {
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
        const Scanned data(SectionList{{"s", c.entries}});
        std::string json = summary_json(*extract_shares_summary(data.scanned).find("s"));
        // percent_used is the last member and its key with quotes and colon is 15 characters, so
        // what remains is the number and the closing brace.
        EXPECT_EQ(json.substr(json.find("\"percent_used\":") + 15), c.percent_used + std::string("}"));
    }
}

// The largest 64-bit value plus 1 has no valid sum, so extraction throws rather than give a
// negative total.
TEST(shares_summary, a_total_beyond_64_bits_fails_instead_of_wrapping) {
    const Scanned data(SectionList{{"s", {{"free", "9223372036854775807"}, {"used", "1"}}}});
    EXPECT_THROW(extract_shares_summary(data.scanned), std::overflow_error);
}

// The whole run of quotes goes at either end, even if the two differ in length, and a name of
// quotes alone becomes empty. Quotes inside stay, and so do those behind an outer blank, since
// only the outermost characters are looked at; blanks are not trimmed.
TEST(name_cleaning, removes_the_quote_runs_at_both_ends_only) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"disk1\"", "disk1"}, {"disk1", "disk1"},         {"\"\"disk1\"\"\"", "disk1"}, {"\"\"\"\"", ""},
        {"\"a\"b\"", "a\"b"},   {" \"a\" ", " \"a\" "},     {"\"Time Machine\"", "Time Machine"},
        {"", ""},               {"\"flash \"", "flash "},
    };
    for (const auto& [name, cleaned] : cases) EXPECT_EQ(clean_name(name), cleaned) << name;
}

// Both rules show in one result: a has the value 3 of the later entry, yet still stands before b.
TEST(name_cleaning, a_later_name_that_cleans_the_same_replaces_the_earlier_in_its_place) {
    Summaries<CpuSummary> summaries;
    summaries.assign("\"a\"", {1});
    summaries.assign("b", {2});
    summaries.assign("a", {3});
    EXPECT_EQ(summaries_json(clean_names(summaries)), R"({"a":{"usage":3},"b":{"usage":2}})");
}

// Texts whose sections and keys repeat and whose names clean to the same
// text, so that which value wins matters.
std::string random_summary_text(std::mt19937& rng) {
    // Three spellings clean to d1, two to d2 and two to the empty name, so clashes after cleaning
    // are as common as plain repeats.
    static const std::vector<std::string> names = {"d1", "\"d1\"", "\"\"d1\"", "d2", "\"d2\"", "\"\"", "", "cpu"};
    static const std::vector<std::string> keys = {"size", "fsUsed", "fsFree", "id", "status", "temp", "numErrors",
                                                  "free", "used", "host", "sizeSb", "fsSize", "x"};
    // 4611686018427387904 is 2 to the power 62: when drawn for both free and used, the sum is one
    // past the largest 64-bit value, which exercises the overflow path.
    static const std::vector<std::string> values = {"0", "1", "3", "32", "-5", "12", " 7 ", "x", "", "4611686018427387904",
                                                    "WDC", "DISK_OK"};
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    std::string text;
    for (int s = std::uniform_int_distribution<int>(0, 6)(rng); s > 0; --s) {
        text += "[" + pick(names) + "]\n";
        for (int k = std::uniform_int_distribution<int>(0, 8)(rng); k > 0; --k)
            text += pick(keys) + "=\"" + pick(values) + "\"\n";
    }
    return text;
}

// The summary's JSON text, or the name of what it threw.
template <typename Extract>
std::string outcome(Extract extract) {
    // Failures become plain words so that two runs can be compared even when both throw. An
    // exception of another type is not caught and fails the test.
    try {
        return extract();
    } catch (const std::invalid_argument&) {
        return "invalid_argument";
    } catch (const std::overflow_error&) {
        return "overflow_error";
    }
}

// The rule of repeats written out: each key's last value in its first place, each
// section name's last entries in its first place; what is left of the text has no repeat.
std::string without_repeats(const ScannedText& scanned) {
    // The rule rests on assign, which gives an existing key the new value but leaves it in its
    // place. A repeated section is replaced as a whole: keys that only the earlier one had are
    // gone, not merged.
    OrderedMap<OrderedMap<std::string>> sections;
    for (const auto& section : scanned.sections) {
        OrderedMap<std::string> entries;
        for (const auto& entry : scanned.entries_of(section)) entries.assign(entry.key, std::string(entry.value));
        sections.assign(section.match.name, std::move(entries));
    }
    std::string text;
    for (const auto& [name, entries] : sections) {
        text += "[" + name + "]\n";
        for (const auto& [key, value] : entries) text += key + "=\"" + value + "\"\n";
        if (entries.empty()) text += "\n";
    }
    return text;
}

TEST(summaries, of_random_texts_follow_the_rule_of_repeats) {
    // A fixed seed makes a failure repeatable from run to run.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = random_summary_text(rng);
        std::string lf_text, plain_lf_text;
        ScannedText scanned, plain;
        try {
            scan_ini_text(text, lf_text, scanned);
        } catch (const std::invalid_argument&) {
            continue;  // not UTF-8
        }
        // The plain text is scanned and summarised by the same functions, but with no repeats left
        // in it their handling of repeats has nothing to do. Equal outcomes therefore mean that
        // the direct path settled the repeats by the same rule.
        const std::string plain_text = without_repeats(scanned);
        scan_ini_text(plain_text, plain_lf_text, plain);
        SCOPED_TRACE(text);
        // CPU names are compared uncleaned, the disks and shares below after clean_names.
        ASSERT_EQ(outcome([&] { return summaries_json(extract_cpu_summary(scanned)); }),
                  outcome([&] { return summaries_json(extract_cpu_summary(plain)); }));
        ASSERT_EQ(outcome([&] { return summaries_json(clean_names(extract_disks_summary(scanned))); }),
                  outcome([&] { return summaries_json(clean_names(extract_disks_summary(plain))); }));
        ASSERT_EQ(outcome([&] { return summaries_json(clean_names(extract_shares_summary(scanned))); }),
                  outcome([&] { return summaries_json(clean_names(extract_shares_summary(plain))); }));
    }
}

// Past a few dozen names the summaries look names up through an index; the rules stay the same.
TEST(summaries, repeats_among_many_sections_and_keys_keep_their_first_place) {
    std::string text, expected = "{";
    for (int i = 0; i < 40; ++i) {
        const std::string name = "s" + std::to_string(i);
        text += "[" + name + "]\nfree=\"" + std::to_string(i) + "\"\nused=\"1\"\n";
        // Thirty further keys between the two used entries give each section 33 entries, so the
        // repeated key is far from its first place.
        for (int k = 0; k < 30; ++k) text += "k" + std::to_string(k) + "=\"x\"\n";
        text += "used=\"" + std::to_string(i + 1) + "\"\n";  // the later used counts
        // s2 and s30 come again at the end of the text with free alone. Their earlier entries are
        // dropped entirely, so used is 0 and not 3 or 31, while both keep their place in the list.
        const int free = i == 2 ? 5 : i == 30 ? 7 : i, used = i == 2 || i == 30 ? 0 : i + 1;
        if (expected.size() > 1) expected += ',';
        expected += "\"" + name + "\":" +
                    summary_json(ShareSummary{free + used, free, used,
                                              free + used > 0 ? std::optional<double>(static_cast<double>(used) / (free + used) * 100)
                                                              : std::nullopt});
    }
    text += "[s2]\nfree=\"5\"\n[s30]\nfree=\"7\"\n";  // their first places, these entries
    expected += '}';
    std::string lf_text;
    ScannedText scanned;
    scan_ini_text(text, lf_text, scanned);
    EXPECT_EQ(summaries_json(extract_shares_summary(scanned)), expected);
}

// Raw names are settled first: the quoted d1 takes its last entries, size 16, but keeps the first
// place, ahead of the unquoted d1. Cleaning then makes the two names equal, and the one later in
// that order wins, so the answer has size 2 and 1 / 2 = 50.0 although size 16 comes last in the
// text.
TEST(summaries, which_value_wins) {
    const std::string text =
        "[\"d1\"]\nsize=\"8\"\nfsUsed=\"2\"\nid=\"first\"\n"   // replaced below by the later "d1"
        "[d2]\nsize=\"4\"\nfsUsed=\"1\"\nfsUsed=\"3\"\n"         // the later fsUsed counts
        "[d1]\nsize=\"2\"\nfsUsed=\"1\"\n"                         // cleans as "d1": takes its place
        "[d2]\nsize=\"0\"\n"                                         // d2 again, now of size 0: left out
        "[\"d1\"]\nsize=\"16\"\nfsUsed=\"4\"\nid=\"again\"\n";  // its first place, these entries
    std::string lf_text;
    ScannedText scanned;
    scan_ini_text(text, lf_text, scanned);
    EXPECT_EQ(summaries_json(clean_names(extract_disks_summary(scanned))),
              R"({"d1":{"model":"","status":"","total_space":2,"free_space":0,"used_space":1,"percent":50.0,)"
              R"("temperature":0,"errors":0}})");
}

}  // namespace
