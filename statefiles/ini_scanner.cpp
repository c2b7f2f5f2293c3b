#include "statefiles/ini_scanner.hpp"

#include "core/utf8.hpp"

#include <utf8proc.h>

#include <cstdio>
#include <stdexcept>

namespace {

constexpr auto npos = std::string_view::npos;

bool is_word_code_point(utf8proc_int32_t cp) {
    if (cp == '_') return true;
    auto category = utf8proc_category(cp);
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
           (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

bool is_ascii_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the character that ends at `pos` starts, or npos when it is no word character.
std::size_t word_char_start_before(std::string_view line, std::size_t pos) {
    auto last = static_cast<unsigned char>(line[pos - 1]);
    if (last < 0x80) return is_ascii_word_byte(last) ? pos - 1 : npos;
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t cp = -1;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + start),
                                   static_cast<utf8proc_ssize_t>(pos - start), &cp);
    if (length != static_cast<utf8proc_ssize_t>(pos - start) || !is_word_code_point(cp)) return npos;
    return start;
}

// A line's entry: the first "=" with a word character directly before it ends
// the key, which is the whole run of word characters before that "=".
bool entry_of_line(std::string_view line, EntryMatch& entry) {
    for (std::size_t eq = line.find('='); eq != npos; eq = line.find('=', eq + 1)) {
        std::size_t key_start = eq;
        while (key_start > 0) {
            std::size_t start = word_char_start_before(line, key_start);
            if (start == npos) break;
            key_start = start;
        }
        if (key_start == eq) continue;
        std::string_view value = line.substr(eq + 1);
        if (value.starts_with('"')) value.remove_prefix(1);
        if (value.ends_with('"')) value.remove_suffix(1);
        entry = {line.substr(key_start, eq - key_start), value};
        return true;
    }
    return false;
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t cr = text.find('\r'); cr != npos; cr = text.find('\r')) {
        out.append(text.substr(0, cr));
        out += '\n';
        text.remove_prefix(cr + 1 < text.size() && text[cr + 1] == '\n' ? cr + 2 : cr + 1);
    }
    out.append(text);
    return out;
}

// Each step only moves forward: a name runs to the first "]" + LF after its
// "[", a body to the first LF that a "[" or the end of the text follows. When
// either is missing, no later "[" can form a section either (its name would
// end at the same "]" or a later one), so the search stops instead of trying
// other divisions of the lines.
std::vector<SectionMatch> find_sections(std::string_view text) {
    std::vector<SectionMatch> sections;
    const std::size_t n = text.size();
    std::size_t open = text.find('[');
    while (open != npos) {
        std::size_t close = npos;
        for (std::size_t lf = text.find('\n', open + 2); lf != npos; lf = text.find('\n', lf + 1)) {
            if (text[lf - 1] == ']') {
                close = lf - 1;
                break;
            }
        }
        if (close == npos) break;

        // A body ends before "[", at the end of the text, or before a final LF.
        const std::size_t body_start = close + 2;
        std::size_t body_end = npos;
        for (std::size_t lf = text.find('\n', body_start); lf != npos; lf = text.find('\n', lf + 1)) {
            if (lf + 1 == n || text[lf + 1] == '[' || (lf + 2 == n && text[lf + 1] == '\n')) {
                body_end = lf + 1;
                break;
            }
        }
        if (body_end == npos) break;

        sections.push_back({text.substr(open + 1, close - open - 1), text.substr(body_start, body_end - body_start)});
        open = body_end < n && text[body_end] == '[' ? body_end : npos;
    }
    return sections;
}

std::vector<EntryMatch> find_entries(std::string_view body) {
    std::vector<EntryMatch> entries;
    std::size_t line_start = 0;
    for (;;) {
        std::size_t line_end = body.find('\n', line_start);
        if (line_end == npos) line_end = body.size();
        EntryMatch entry;
        if (entry_of_line(body.substr(line_start, line_end - line_start), entry)) entries.push_back(entry);
        if (line_end == body.size()) break;
        line_start = line_end + 1;
    }
    return entries;
}

SectionMap parse_ini_text(std::string_view bytes) {
    if (auto bad = find_invalid_utf8(bytes); bad != npos) {
        char message[96];
        std::snprintf(message, sizeof message, "'utf-8' codec can't decode byte 0x%02x in position %zu",
                      static_cast<unsigned char>(bytes[bad]), bad);
        throw std::invalid_argument(message);
    }
    const std::string text = normalize_line_ends(bytes);
    SectionMap sections;
    for (const auto& section : find_sections(text)) {
        EntryMap entries;
        for (const auto& entry : find_entries(section.body)) entries.assign(entry.key, std::string(entry.value));
        sections.assign(section.name, std::move(entries));
    }
    return sections;
}
