#pragma once

#include "statefiles/section_map.hpp"

#include <string>
#include <string_view>
#include <vector>

// The section pattern, with "." matching line ends too. The scanner below
// finds exactly what it finds, in linear time and without backtracking.
inline constexpr std::string_view kSectionPattern = R"re(\[(.*?)\]\n((?:.*?\n)+?)(?=\[|$))re";

// The entry pattern, in multi-line mode; find_entries gives its matches.
inline constexpr std::string_view kEntryPattern = R"re((\w+)="?(.*?)"?$)re";

struct SectionMatch {
    std::string_view name;
    std::string_view body;  // whole lines, each ending with LF
    bool operator==(const SectionMatch&) const = default;
};

struct EntryMatch {
    std::string_view key;
    std::string_view value;
    bool operator==(const EntryMatch&) const = default;
};

// CR LF and a lone CR become LF; nothing else is a line end.
std::string normalize_line_ends(std::string_view text);

// The sections of a text with LF line ends, leftmost first and without overlap.
std::vector<SectionMatch> find_sections(std::string_view text);

// The entries of a section body (UTF-8, LF line ends): at most one per line.
std::vector<EntryMatch> find_entries(std::string_view body);

// The whole reading of a state file's bytes: UTF-8 check, line ends, sections,
// entries. Throws std::invalid_argument when the bytes are not UTF-8.
SectionMap parse_ini_text(std::string_view bytes);
