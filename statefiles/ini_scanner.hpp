#pragma once

#include "statefiles/section_map.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::statefiles {

// The section pattern, with "." matching line ends too. The scanner below
// finds exactly what it finds, in linear time and without backtracking.
inline constexpr std::string_view kSectionPattern = R"re(\[(.*?)\]\n((?:.*?\n)+?)(?=\[|$))re";

// find_entries gives the matches of the entry pattern (\w+)="?(.*?)"?$ in
// multi-line mode.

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

// What one pass over a text finds: its sections in order, each with the
// entries of its body, all as views into the text. Names and keys are as the
// text has them: a name or key that occurs again is there again.
struct ScannedText {
    struct Section {
        SectionMatch match;
        std::size_t first_entry;  // its entries are entries[first_entry, end_entry)
        std::size_t end_entry;
    };
    std::vector<Section> sections;
    std::vector<EntryMatch> entries;

    std::span<const EntryMatch> entries_of(const Section& section) const {
        return {entries.data() + section.first_entry, section.end_entry - section.first_entry};
    }
};

// CR LF and a lone CR become LF; nothing else is a line end.
std::string normalize_line_ends(std::string_view text);

// The sections of a text with LF line ends and the entries of each, leftmost
// first and without overlap, in one pass. Reuses the memory `out` holds.
void scan_text(std::string_view text, ScannedText& out);

// The sections of a text with LF line ends, as scan_text finds them.
std::vector<SectionMatch> find_sections(std::string_view text);

// The entries of a section body (UTF-8, LF line ends): at most one per line.
std::vector<EntryMatch> find_entries(std::string_view body);

// The whole reading of a state file's bytes as views: UTF-8 check, line ends,
// sections, entries. The views point into `bytes`, or into `lf_text` when a
// line end had to be rewritten. Throws std::invalid_argument when the bytes
// are not UTF-8.
void scan_ini_text(std::string_view bytes, std::string& lf_text, ScannedText& out);

// The sections and entries of a scanned text as a map that owns its text: a
// name or key that occurs again replaces the earlier one's value in its place.
SectionMap section_map_of(const ScannedText& scanned);

// The map's sections and entries as a scanned text of views into the map,
// which must outlive it: what the summaries read.
ScannedText scanned_text_of(const SectionMap& map);

// The whole reading of a state file's bytes as a section map that owns its text.
SectionMap parse_ini_text(std::string_view bytes);

}  // namespace nimbrel::statefiles
