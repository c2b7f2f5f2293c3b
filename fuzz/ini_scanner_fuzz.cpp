// The state-file scanner on any bytes: no crash, no undefined behaviour, and
// every match lies inside the text with the shape the section pattern gives.
#include "statefiles/ini_scanner.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = normalize_line_ends(bytes);
    if (text.find('\r') != std::string::npos) std::abort();
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (const auto& section : find_sections(text)) {
        // "[" name "]\n" body, the body whole lines.
        if (section.name.data() <= begin || section.name.data() + section.name.size() + 2 > end) std::abort();
        if (section.name.data()[-1] != '[' || section.name.data()[section.name.size()] != ']') std::abort();
        if (section.body.empty() || section.body.back() != '\n') std::abort();
        if (section.body.data() != section.name.data() + section.name.size() + 2) std::abort();
    }
    try {
        SectionMap map = parse_ini_text(bytes);
        for (const auto& [name, entries] : map)
            for (const auto& [key, value] : entries)
                if (key.empty() || key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
                    std::abort();
    } catch (const std::invalid_argument&) {
        // not UTF-8
    }
    return 0;
}
