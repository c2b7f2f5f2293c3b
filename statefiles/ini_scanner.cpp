#include "statefiles/ini_scanner.hpp"

#include "core/utf8.hpp"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdio>
#include <stdexcept>

namespace nimbrel::statefiles {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_word_code_point(utf8proc_int32_t cp) {
    if (cp == '_') return true;
    auto category = utf8proc_category(cp);
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
           (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

constexpr auto kAsciiWordBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 128; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return table;
}();

bool is_ascii_word_byte(unsigned char c) {
    return kAsciiWordBytes[c];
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

// The value less one double quote at its start and one at the end of the line.
std::string_view value_of(std::string_view value) {
    if (value.starts_with('"')) value.remove_prefix(1);
    if (value.ends_with('"')) value.remove_suffix(1);
    return value;
}

// A line's entry, added to `entries`: the first "=" with a word character
// directly before it ends the key, which is the whole run of word characters
// before that "=". A line without such an "=" adds none.
void add_entry_of_line(std::string_view line, std::vector<EntryMatch>& entries) {
    for (std::size_t eq = line.find('='); eq != npos; eq = line.find('=', eq + 1)) {
        std::size_t key_start = eq;
        while (key_start > 0) {
            std::size_t start = word_char_start_before(line, key_start);
            if (start == npos) break;
            key_start = start;
        }
        if (key_start == eq) continue;
        entries.push_back({line.substr(key_start, eq - key_start), value_of(line.substr(eq + 1))});
        return;
    }
}

// The same, first trying the shape that state files have: an ASCII key at the
// start of the line, directly followed by "=". Then no "=" comes before it and
// no word character lies before the key.
void add_entry_of_state_file_line(std::string_view line, std::vector<EntryMatch>& entries) {
    std::size_t key_end = 0;
    while (key_end < line.size() && is_ascii_word_byte(static_cast<unsigned char>(line[key_end]))) ++key_end;
    if (key_end > 0 && key_end < line.size() && line[key_end] == '=') {
        entries.push_back({line.substr(0, key_end), value_of(line.substr(key_end + 1))});
        return;
    }
    add_entry_of_line(line, entries);
}

#if defined(__SSE2__)
// Bit i of each mask tells of byte i of the sixteen at `p`.
struct ByteMasks {
    unsigned equals;
    unsigned line_ends;
    unsigned not_word;  // neither an ASCII letter or digit nor "_"
};

ByteMasks classify_16_bytes(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 on compare as negative: none is a letter or digit.
    const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
    const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
    return {static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')))),
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')))),
            ~static_cast<unsigned>(_mm_movemask_epi8(word)) & 0xFFFF};
}
#endif

// Reads the line that starts at `line`, adding its entry: returns the position
// of its LF, or npos when no LF ends it (and then adds nothing). A line of
// the state files' shape is told from its first sixteen bytes at once.
std::size_t take_line(std::string_view text, std::size_t line, std::vector<EntryMatch>& entries) {
#if defined(__SSE2__)
    if (text.size() - line >= 16) {
        const ByteMasks masks = classify_16_bytes(text.data() + line);
        const auto key_end = static_cast<std::size_t>(__builtin_ctz(masks.not_word | 0x10000));
        if (key_end > 0 && key_end < 16 && (masks.equals >> key_end & 1)) {
            // The LF, a byte that is no word byte, lies after the "=".
            const std::size_t lf = masks.line_ends ? line + static_cast<std::size_t>(__builtin_ctz(masks.line_ends))
                                                   : text.find('\n', line + 16);
            if (lf == npos) return npos;
            const std::size_t value_start = line + key_end + 1;
            entries.push_back({text.substr(line, key_end), value_of(text.substr(value_start, lf - value_start))});
            return lf;
        }
    }
#endif
    const std::size_t lf = text.find('\n', line);
    if (lf != npos) add_entry_of_state_file_line(text.substr(line, lf - line), entries);
    return lf;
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
// other divisions of the lines. Each body line is read for its entry on the
// way; a body that never ends takes its entries with it.
void scan_text(std::string_view text, ScannedText& out) {
    out.sections.clear();
    out.entries.clear();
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
        const std::size_t first_entry = out.entries.size();
        std::size_t body_end = npos;
        for (std::size_t line = body_start;;) {
            const std::size_t lf = take_line(text, line, out.entries);
            if (lf == npos) break;
            if (lf + 1 == n || text[lf + 1] == '[' || (lf + 2 == n && text[lf + 1] == '\n')) {
                body_end = lf + 1;
                break;
            }
            line = lf + 1;
        }
        if (body_end == npos) {
            out.entries.resize(first_entry);
            break;
        }

        out.sections.push_back({{text.substr(open + 1, close - open - 1), text.substr(body_start, body_end - body_start)},
                                first_entry,
                                out.entries.size()});
        open = body_end < n && text[body_end] == '[' ? body_end : npos;
    }
}

void scan_ini_text(std::string_view bytes, std::string& lf_text, ScannedText& out) {
    if (auto bad = core::find_invalid_utf8(bytes); bad != npos) {
        char message[96];
        std::snprintf(message, sizeof message, "'utf-8' codec can't decode byte 0x%02x in position %zu",
                      static_cast<unsigned char>(bytes[bad]), bad);
        throw std::invalid_argument(message);
    }
    std::string_view text = bytes;
    if (bytes.find('\r') != npos) {
        lf_text = normalize_line_ends(bytes);
        text = lf_text;
    }
    scan_text(text, out);
}

}  // namespace nimbrel::statefiles
