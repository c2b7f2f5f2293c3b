// The state-file scanner on any bytes: no crash, no undefined behaviour, every
// match lies inside the text with the shape the section pattern gives (each
// entry a key of one line and "=" inside its section's body), and the
// summaries read from it give an answer or a failure.
#include "statefiles/ini_scanner.hpp"
#include "statefiles/summaries.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

using namespace nimbrel::core;
using namespace nimbrel::statefiles;

namespace {

template <typename Answer>
std::string outcome(Answer answer) {
    try {
        return answer();
    } catch (const std::exception& e) {
        return std::string("failure: ") + e.what();
    }
}

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = normalize_line_ends(bytes);
    if (text.find('\r') != std::string::npos) std::abort();
    const char* begin = text.data();
    const char* end = begin + text.size();
    ScannedText sections;
    scan_text(text, sections);
    for (const auto& [section, first, last] : sections.sections) {
        // "[" name "]\n" body, the body whole lines.
        if (section.name.data() <= begin || section.name.data() + section.name.size() + 2 > end) std::abort();
        if (section.name.data()[-1] != '[' || section.name.data()[section.name.size()] != ']') std::abort();
        if (section.body.empty() || section.body.back() != '\n') std::abort();
        if (section.body.data() != section.name.data() + section.name.size() + 2) std::abort();
        if (first > last || last > sections.entries.size()) std::abort();
        for (std::size_t k = first; k < last; ++k) {
            const EntryMatch& entry = sections.entries[k];
            if (entry.key.empty() || !inside(entry.key, section.body) || !inside(entry.value, section.body)) std::abort();
            if (entry.key.find('\n') != std::string_view::npos || entry.value.find('\n') != std::string_view::npos)
                std::abort();
            if (entry.key.data()[entry.key.size()] != '=') std::abort();
        }
    }
    try {
        std::string lf_text;
        ScannedText scanned;
        scan_ini_text(bytes, lf_text, scanned);
        // The one reading of the bytes finds what the scan of their LF text finds.
        if (scanned.sections.size() != sections.sections.size() || scanned.entries.size() != sections.entries.size())
            std::abort();
        for (std::size_t i = 0; i < scanned.sections.size(); ++i)
            if (scanned.sections[i].match != sections.sections[i].match) std::abort();
        for (std::size_t k = 0; k < scanned.entries.size(); ++k)
            if (scanned.entries[k] != sections.entries[k]) std::abort();

        outcome([&] { return summaries_json(extract_cpu_summary(scanned)); });
        outcome([&] { return summaries_json(clean_names(extract_disks_summary(scanned))); });
        outcome([&] { return summaries_json(clean_names(extract_shares_summary(scanned))); });
    } catch (const std::invalid_argument&) {
        // not UTF-8
    }
    return 0;
}
