#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::statefiles {

// The scanner finds exactly what the section pattern
//     \[(.*?)\]\n((?:.*?\n)+?)(?=\[|$)
// finds, with "." matching line ends too, and in each section's body the
// matches of the entry pattern (\w+)="?(.*?)"?$ in multi-line mode: in linear
// time and without backtracking.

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

// The whole reading of a state file's bytes as views: UTF-8 check, line ends,
// sections, entries. The views point into `bytes`, or into `lf_text` when a
// line end had to be rewritten. Throws std::invalid_argument when the bytes
// are not UTF-8.
void scan_ini_text(std::string_view bytes, std::string& lf_text, ScannedText& out);

}  // namespace nimbrel::statefiles
