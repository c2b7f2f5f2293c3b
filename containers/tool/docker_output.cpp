/*
 * Turns the text docker prints into JSON values, and checks and trims that text first. The
 * intended order is as_utf8, then strip_white_space, then read_stats_lines, because a line break
 * left at the end would be read as one more, empty line. The first two return views into the
 * caller's bytes, which must outlive them, while the JSON results own their strings. The info
 * command's answer is parsed elsewhere and only condensed here.
 */
#include "containers/tool/docker_output.hpp"

#include "core/utf8.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace nimbrel::containers {

namespace {

// The order must match the placeholders of the stats format, since fields are assigned to these
// names by position.
constexpr std::array<std::string_view, 7> kRecordMembers = {
    "container_id", "name", "cpu_usage", "memory_usage", "network_io", "block_io", "pids"};

// Expects exactly one whole, valid UTF-8 sequence and does not check it. The bytes E2 80 83 give
// 0x2000 | 0 | 3 = 0x2003, which is_white_space accepts.
char32_t decode(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (s.size()) {
        case 1: return byte(0);
        case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view as_utf8(std::string_view bytes, std::string_view stream) {
    auto bad = core::find_invalid_utf8(bytes);
    if (bad == std::string_view::npos) return bytes;
    throw std::runtime_error(std::string(stream) + " is not UTF-8: byte " + std::to_string(bad) + " cannot be decoded");
}

std::string_view strip_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = core::utf8_sequence_length(text, 0);
        if (n == 0 || !is_white_space(decode(text.substr(0, n)))) break;
        text.remove_prefix(n);
    }
    // UTF-8 can't be measured backwards, so this steps over continuation bytes to the start of the
    // last character, at most four bytes in all. For "a" followed by E2 80 83, start goes from 3
    // to 1, and the length 3 equals 4 - 1, so the character is removed.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t n = core::utf8_sequence_length(text, start);
        if (n != text.size() - start || !is_white_space(decode(text.substr(start)))) break;
        text.remove_suffix(n);
    }
    return text;
}

core::JsonValue read_stats_lines(std::string_view text) {
    core::JsonArray records;
    std::size_t line_number = 0;
    for (;;) {
        auto line_end = text.find('\n');
        std::string_view line = text.substr(0, line_end);
        ++line_number;

        auto first = line.find_first_not_of('"');
        line = first == std::string_view::npos ? std::string_view() : line.substr(first);
        line = line.substr(0, line.find_last_not_of('"') + 1);  // npos + 1 == 0 for an empty line

        std::array<std::string_view, kRecordMembers.size()> fields;
        std::size_t count = 0;
        for (std::size_t pos = 0;; ) {
            auto comma = line.find(',', pos);
            // Counting goes on past the seventh field without storing, so the check below rejects
            // only short lines. With no comma left, the npos length takes the rest of the line.
            if (count < fields.size()) fields[count] = line.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
            ++count;
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
        }
        // An empty line, or one of quotes alone, still counts as one field and is rejected here.
        if (count < fields.size())
            throw std::runtime_error("line " + std::to_string(line_number) + " of the docker stats output has " +
                                     std::to_string(count) + " fields, not 7");

        core::JsonObject record;
        for (std::size_t i = 0; i < fields.size(); ++i) record[kRecordMembers[i]] = fields[i];
        records.push_back(std::move(record));

        // Tested before the cut, because line_end + 1 would wrap to 0 for npos and the loop would
        // never end.
        if (line_end == std::string_view::npos) break;
        text.remove_prefix(line_end + 1);
    }
    return records;
}

core::JsonValue summarize_docker_info(const core::JsonObject& info) {
    // The fallback stands in only for an absent member; one that is present with the value null
    // stays null.
    auto member = [&info](std::string_view key, core::JsonValue fallback) -> core::JsonValue {
        auto it = info.find(key);
        return it == info.end() ? fallback : it->value();
    };
    core::JsonObject containers;
    containers["total"] = member("Containers", 0);
    containers["running"] = member("ContainersRunning", 0);
    containers["paused"] = member("ContainersPaused", 0);
    containers["stopped"] = member("ContainersStopped", 0);
    core::JsonObject summary;
    summary["containers"] = std::move(containers);
    summary["images"] = member("Images", 0);
    summary["storage_driver"] = member("Driver", "");
    return summary;
}

}  // namespace nimbrel::containers
