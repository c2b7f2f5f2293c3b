// The state-file scanner on any bytes: no crash, no undefined behaviour, every
// match lies inside the text with the shape the section pattern gives, the one
// pass finds what the separate searches find, and the summaries read straight
// from it are those read from the section map.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = normalize_line_ends(bytes);
    if (text.find('\r') != std::string::npos) std::abort();
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto sections = find_sections(text);
    for (const auto& section : sections) {
        // "[" name "]\n" body, the body whole lines.
        if (section.name.data() <= begin || section.name.data() + section.name.size() + 2 > end) std::abort();
        if (section.name.data()[-1] != '[' || section.name.data()[section.name.size()] != ']') std::abort();
        if (section.body.empty() || section.body.back() != '\n') std::abort();
        if (section.body.data() != section.name.data() + section.name.size() + 2) std::abort();
    }
    try {
        std::string lf_text;
        ScannedText scanned;
        scan_ini_text(bytes, lf_text, scanned);
        if (scanned.sections.size() != sections.size()) std::abort();
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const auto& one_pass = scanned.sections[i];
            if (one_pass.match.name != sections[i].name || one_pass.match.body != sections[i].body) std::abort();
            const auto entries = find_entries(sections[i].body);
            const auto found = scanned.entries_of(one_pass);
            if (found.size() != entries.size()) std::abort();
            for (std::size_t k = 0; k < entries.size(); ++k)
                if (found[k].key != entries[k].key || found[k].value != entries[k].value) std::abort();
        }

        SectionMap map = parse_ini_text(bytes);
        for (const auto& [name, entries] : map)
            for (const auto& [key, value] : entries)
                if (key.empty() || key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
                    std::abort();

        if (outcome([&] { return summaries_json(extract_cpu_summary(scanned)); }) !=
                outcome([&] { return summaries_json(extract_cpu_summary(map)); }) ||
            outcome([&] { return summaries_json(clean_names(extract_disks_summary(scanned))); }) !=
                outcome([&] { return summaries_json(clean_names(extract_disks_summary(map))); }) ||
            outcome([&] { return summaries_json(clean_names(extract_shares_summary(scanned))); }) !=
                outcome([&] { return summaries_json(clean_names(extract_shares_summary(map))); }))
            std::abort();
    } catch (const std::invalid_argument&) {
        // not UTF-8
    }
    return 0;
}
