/*
 * Checks the state file scanner in two ways: against a slow reference built on std::regex, and
 * against tables of texts with their expected sections and entries. In the random tests,
 * reference_scan and one_pass_scan each turn a generated text into ReferenceSection lists, which
 * must be equal, bodies included. The table tests go through as_sections, which leaves the bodies
 * out. Both ways end in scan_ini_text, so a change to its rules has to be made in the regex
 * patterns and in the tables alike.
 */
#include "statefiles/ini_scanner.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Sections = std::vector<std::pair<std::string, Entries>>;

// The sections and entries the scan finds in a state file's bytes, in order,
// as it finds them (a name or key that occurs again is there again).
Sections as_sections(std::string_view bytes) {
    // Both locals have to live until the loop is done, since the scan's results are views; names,
    // keys and values are copied into strings because nothing of the scan outlives this function.
    std::string lf_text;
    ScannedText scanned;
    scan_ini_text(bytes, lf_text, scanned);
    Sections out;
    for (const auto& section : scanned.sections) {
        Entries entries;
        for (const auto& entry : scanned.entries_of(section)) entries.emplace_back(entry.key, entry.value);
        out.emplace_back(section.match.name, std::move(entries));
    }
    return out;
}

// What the two patterns find, through a backtracking matcher; slow, for small texts only.
// ECMAScript has no DOTALL, so "." that must cross line ends is [\s\S]; the section
// pattern's "$" (end of text, or before a final LF) and the entry pattern's multi-line "$"
// (before any LF, or at the end) are written out as lookaheads.
struct ReferenceSection {
    std::string name, body;
    Entries entries;
    // Compares the body as well as the name and entries, so a scanner that ended a section one
    // blank line early would fail even though its entries were right.
    bool operator==(const ReferenceSection&) const = default;
};

std::vector<ReferenceSection> reference_scan(const std::string& raw) {
    // CR LF stands before the lone CR, so that the pair becomes one LF; CR CR LF becomes two.
    static const std::regex line_end("\r\n|\r");
    // The name runs to the first ] with a line end right after it, across lines if need be. The
    // body takes at least one whole line before its end is looked for, so a header right after a
    // header is body text. From there it takes as few lines as it can, up to a [ at the start of a
    // line, the end of the text, or a last LF before that end.
    static const std::regex section(R"re(\[([\s\S]*?)\]\n((?:[\s\S]*?\n)+?)(?=\[|(?![\s\S])|\n(?![\s\S])))re");
    // The value is matched as short as possible, so one closing quote at the line's end is left to
    // the optional quote and dropped, while one in the middle stays: k="a"b" gives a"b.
    static const std::regex entry(R"re((\w+)="?(.*?)"?(?=\n|(?![\s\S])))re");
    const std::string text = std::regex_replace(raw, line_end, "\n");
    std::vector<ReferenceSection> found;
    for (std::sregex_iterator s(text.begin(), text.end(), section), end; s != end; ++s) {
        ReferenceSection r{(*s)[1].str(), (*s)[2].str(), {}};
        // The iterator points into r.body, so r may be moved into the list only after this loop.
        for (std::sregex_iterator e(r.body.begin(), r.body.end(), entry); e != end; ++e)
            r.entries.emplace_back((*e)[1].str(), (*e)[2].str());
        found.push_back(std::move(r));
    }
    return found;
}

// Random texts built from the characters that matter and from whole line shapes,
// so that headers, bodies and entry lines occur often.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "[", "]", "\n", "\n", "=", "\"", "a", "b", "_", "1", " ", "-", "#", "\r",
        "[a]\n", "[\"d1\"]\n", "[]\n", "k=\"v\"\n", "x=1\n", " [b]\n", "a b=c\n", "]]\n", "[c] \n", "\r\n",
    };
    std::uniform_int_distribution<std::size_t> count(0, 16), pick(0, pieces.size() - 1);
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    return text;
}

// The one pass the handlers use: sections and their entries together, as views.
std::vector<ReferenceSection> one_pass_scan(const std::string& raw) {
    std::string lf_text;
    ScannedText scanned;
    scan_ini_text(raw, lf_text, scanned);
    std::vector<ReferenceSection> found;
    for (const auto& section : scanned.sections) {
        ReferenceSection r{std::string(section.match.name), std::string(section.match.body), {}};
        for (const auto& entry : scanned.entries_of(section)) r.entries.emplace_back(entry.key, entry.value);
        found.push_back(std::move(r));
    }
    return found;
}

// Texts shaped like a real array's state file (long sections of many keys
// with quoted values, lines both shorter and longer than sixteen bytes), with
// a few of the awkward lines mixed in. Keys are ASCII, as the reference's \w is.
std::string random_state_file(std::mt19937& rng) {
    static const std::vector<std::string> keys = {
        "idx", "name", "device", "id", "size", "status", "temp", "numErrors", "fsUsed", "fsFree", "fsSize",
        "fsStatus", "rotational", "format", "spindownDelay", "a_key_of_fifteen", "key_of_sixteen_b", "c",
    };
    // These strain the rule for where a value ends: inner quotes, a second =, brackets, a
    // character of two bytes. The last one, when quoted, ends in two quotes, and only one of them
    // is dropped.
    static const std::vector<std::string> values = {
        "", "0", "7814026532", "DISK_OK", "WDC_WD80EFAX-68KNBN0_VAG00000", "MBR: 1MiB-aligned", "a \"b\" c",
        "x=y", "[not a header]", "-1", "*", "caf\u00e9", "ends with quote \"",
    };
    // A lone [ can open a name that runs on over the following lines to the next ] at a line end,
    // swallowing entries and headers on its way.
    static const std::vector<std::string> odd_lines = {
        "", " [indented]", "[header] ", "[\"disk9\"]", "k =\"spaced\"", "#comment=1", "\"quoted\"=2", "a.b=3", "no equals here", "x=1\r", "]]", "[",
    };
    std::uniform_int_distribution<int> percent(0, 99);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    std::string text;
    const int sections = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int s = 0; s < sections; ++s) {
        // With s % 3 the fourth section can have the first one's name, disk0, so repeated sections
        // occur.
        text += percent(rng) < 50 ? "[\"disk" + std::to_string(s % 3) + "\"]\n" : "[cache" + std::to_string(s) + "]\n";
        const int lines = std::uniform_int_distribution<int>(1, 34)(rng);
        for (int l = 0; l < lines; ++l) {
            if (percent(rng) < 8) {
                text += pick(odd_lines) + "\n";
            } else {
                const bool quoted = percent(rng) < 85;
                text += pick(keys) + (quoted ? "=\"" + pick(values) + "\"\n" : "=" + pick(values) + "\n");
            }
        }
    }
    // Always with its final line end: without one, the reference's backtracking
    // doubles its work with each line of the last section.
    return text;
}

TEST(ini_scanner, finds_what_the_patterns_find_on_random_texts) {
    // A fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = random_text(rng);
        const auto reference = reference_scan(text);
        ASSERT_EQ(one_pass_scan(text), reference) << "text: " << ::testing::PrintToString(text);
    }
}

TEST(ini_scanner, finds_what_the_patterns_find_on_random_state_files) {
    std::mt19937 rng(20241216);
    for (int i = 0; i < 400; ++i) {
        const std::string text = random_state_file(rng);
        const auto reference = reference_scan(text);
        ASSERT_EQ(one_pass_scan(text), reference) << "text: " << ::testing::PrintToString(text);
    }
}

struct Case {
    const char* what;
    std::string text;
    Sections expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Case's namespace;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ini_scanner_cases : public ::testing::TestWithParam<Case> {};

TEST_P(ini_scanner_cases, reads_the_sections) {
    EXPECT_EQ(as_sections(GetParam().text), GetParam().expected)
        << ::testing::PrintToString(GetParam().text);
}

// Two rules explain the odder results. A name ends only at a ] with a line end directly after it,
// so "[b] " runs on and the name becomes everything up to the ] of [c]. A section needs a body
// line that has its line end, so a header as the last line gives no section of its own.
const Case kSectionCases[] = {
    {"two sections", "[a]\nx=\"1\"\n[b]\ny=\"2\"\n", {{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}},
    {"empty text", "", {}},
    {"text without [", "x=1\ny=2\n", {}},
    {"text before the first [ is passed over", "x=1\n[a]\ny=2\n", {{"a", {{"y", "2"}}}}},
    {"no final line end loses the last section", "[a]\nx=1\n[b]\ny=2", {{"a", {{"x", "1"}}}}},
    {"one section without a final line end", "[a]\nx=1", {}},
    {"a last line beginning with [ only ends the section before", "[a]\nx=1\n[b]", {{"a", {{"x", "1"}}}}},
    {"header directly after a header is a body line", "[a]\n[b]\ny=2\n", {{"a", {{"y", "2"}}}}},
    {"header directly after a header, at the end", "[a]\n[b]\n", {{"a", {}}}},
    {"] followed by a space closes no name", "[a]\nx=1\n[b] \ny=2\n[c]\nz=3\n",
     {{"a", {{"x", "1"}}}, {"b] \ny=2\n[c", {{"z", "3"}}}}},
    {"no later line ends with ]", "[a]\nx=1\n[b \ny=2\n", {{"a", {{"x", "1"}}}}},
    {"the line ending with ] is the last line", "[a]\nx=1\n[b \ny=2]\n", {{"a", {{"x", "1"}}}}},
    {"a header at the end of the file is no section", "[a]\nx=1\n[b]\n", {{"a", {{"x", "1"}}}}},
    {"[ inside a body line does not end the section", "[a]\nx=[1]\n[b]\ny=2\n",
     {{"a", {{"x", "[1]"}}}, {"b", {{"y", "2"}}}}},
    {"blank lines at the end of a body and of the file", "[a]\nx=1\n\n\n[b]\ny=2\n\n\n",
     {{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}},
    {"a section twice is there twice (the summaries keep its first place, its last entries)",
     "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", {{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}, {"a", {{"z", "3"}}}}},
    {"a blank line between two headers", "[a]\n\n[b]\ny=2\n", {{"a", {}}, {"b", {{"y", "2"}}}}},
    {"a header and one blank line ending the file", "[a]\n\n", {{"a", {}}}},
    {"an indented header is a body line", "[a]\nx=1\n [b]\ny=2\n[c]\nz=3\n",
     {{"a", {{"x", "1"}, {"y", "2"}}}, {"c", {{"z", "3"}}}}},
    {"a [ before the first header runs its name to that header's ]", "note [draft\n[a]\nx=1\n",
     {{"draft\n[a", {{"x", "1"}}}}},
    {"empty brackets", "[]\nx=1\n", {{"", {{"x", "1"}}}}},
    {"quotes stay in section names", "[\"disk1\"]\nx=1\n", {{"\"disk1\"", {{"x", "1"}}}}},
    {"CR LF line ends", "[a]\r\nx=\"1\"\r\n[b]\r\ny=2\r\n", {{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}},
    {"lone CR line ends", "[a]\rx=\"1\"\r[b]\ry=2\r", {{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}},
    {"CR CR LF is two line ends", "[a]\r\r\n", {{"a", {}}}},
    {"thirty sections, the last with a hundred lines and no final line end",
     [] {
         std::string text;
         for (int i = 0; i < 30; ++i) text += "[s" + std::to_string(i) + "]\nk=\"" + std::to_string(i) + "\"\n";
         for (int i = 0; i < 99; ++i) text += "v" + std::to_string(i) + "=\"x\"\n";
         // With no line end here the section s29 never reaches an end, so it is lost with its k
         // line and all its v lines, and 29 sections are expected from 30 headers.
         text += "last=\"x\"";
         return text;
     }(),
     [] {
         Sections expected;
         for (int i = 0; i < 29; ++i) expected.push_back({"s" + std::to_string(i), {{"k", std::to_string(i)}}});
         return expected;
     }()},
};
// Without this line the TEST_P above would have no cases to run.
INSTANTIATE_TEST_SUITE_P(sections, ini_scanner_cases, ::testing::ValuesIn(kSectionCases));

// Entry lines, each read as the only body line of section "s".
struct EntryCase {
    const char* what;
    std::string line;
    Entries expected;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what; }

class ini_entry_cases : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ini_entry_cases, reads_the_entry) {
    // The line end is added because a section needs one complete body line; without it there would
    // be no section at all.
    const auto sections = as_sections("[s]\n" + GetParam().line + "\n");
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].second, GetParam().expected) << ::testing::PrintToString(GetParam().line);
}

// A key is the run of word characters directly before an =, found by searching along the line. In
// "k =x y=2" the space rules out k and the search goes on to y; in "spin-down=1" the hyphen cuts
// the key to down. Letters and digits of other scripts are word characters, combining marks are
// not. Unicode's own line separators do not end a line and stay in the value.
const EntryCase kEntryCases[] = {
    {"quoted value", "size=\"3907018532\"", {{"size", "3907018532"}}},
    {"unquoted value", "size=12", {{"size", "12"}}},
    {"two quotes give the empty text", "k=\"\"", {{"k", ""}}},
    {"a lone quote gives the empty text", "k=\"", {{"k", ""}}},
    {"nothing after =", "k=", {{"k", ""}}},
    {"a quote in the middle stays", "k=\"a\"b\"", {{"k", "a\"b"}}},
    {"a closing quote before spaces stays", "k=\"a\"  ", {{"k", "a\"  "}}},
    {"space after = stays, and the quote behind it", "k= \"a\"", {{"k", " \"a"}}},
    {"space before = gives no entry", "k =\"a\"", {}},
    {"a later = with a word character before it", "k =x y=2", {{"y", "2"}}},
    {"two = split at the first", "a=b=c", {{"a", "b=c"}}},
    {"a number sign is passed over", "#k=1", {{"k", "1"}}},
    {"a semicolon is passed over", ";k=1", {{"k", "1"}}},
    {"a quoted key gives no entry", "\"k\"=\"v\"", {}},
    {"a dotted key keeps its last part", "a.b=1", {{"b", "1"}}},
    {"a hyphenated key keeps its last part", "spin-down=1", {{"down", "1"}}},
    {"a dot directly before = gives no entry", "a.=1", {}},
    {"a line without = gives no entry", "just text", {}},
    {"letters of other scripts", "schlüssel=1", {{"schlüssel", "1"}}},
    {"Cyrillic and CJK keys", "ключ日本=2", {{"ключ日本", "2"}}},
    {"digits of other scripts", "x\u0663=3", {{"x\u0663", "3"}}},
    {"other numbers", "x\u00b2=4", {{"x\u00b2", "4"}}},
    {"a combining mark is no word character", "e\u0301x=5", {{"x", "5"}}},
    {"a combining mark directly before =", "e\u0301=5", {}},
    {"a non-breaking space is no word character", "a\u00a0b=6", {{"b", "6"}}},
    {"form feed is ordinary text", "x=1\fy=2", {{"x", "1\fy=2"}}},
    {"vertical tab is ordinary text", "x=1\vy=2", {{"x", "1\vy=2"}}},
    {"next line is ordinary text", "x=1\u0085y=2", {{"x", "1\u0085y=2"}}},
    {"line separator is ordinary text", "x=1\u2028y=2", {{"x", "1\u2028y=2"}}},
    {"paragraph separator is ordinary text", "x=1\u2029y=2", {{"x", "1\u2029y=2"}}},
};
INSTANTIATE_TEST_SUITE_P(entries, ini_entry_cases, ::testing::ValuesIn(kEntryCases));

TEST(ini_scanner, a_key_or_name_twice_is_there_twice) {
    EXPECT_EQ(as_sections("[a]\nx=1\ny=2\nx=3\n[a]\nz=4\n"),
              (Sections{{"a", {{"x", "1"}, {"y", "2"}, {"x", "3"}}}, {"a", {{"z", "4"}}}}));
}

TEST(ini_scanner, each_body_line_gives_at_most_one_entry) {
    // The first value runs to the end of its line, so y=2 is part of it and not an entry.
    EXPECT_EQ(as_sections("[a]\nx=1 y=2\n"), (Sections{{"a", {{"x", "1 y=2"}}}}));
}

TEST(ini_scanner, rejects_text_that_is_not_utf8) {
    // In order: a lone Latin-1 byte, a byte that UTF-8 never uses, an overlong form of the slash,
    // and an encoded surrogate. The second text has no section, so text outside the sections is
    // checked too.
    for (std::string bad : {"[a]\nx=\"caf\xe9\"\n", "\xff", "[a]\nx=\xc0\xaf\n", "[a]\nx=\xed\xa0\x80\n"})
        EXPECT_THROW(as_sections(bad), std::invalid_argument) << ::testing::PrintToString(bad);
}

}  // namespace
