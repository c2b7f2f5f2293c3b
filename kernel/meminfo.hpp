#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::kernel {

inline constexpr const char* kMeminfoPath = "/proc/meminfo";

// The values of the lines the answers read, trimmed, as the kernel writes
// them ("16318436 kB"); empty where the line is absent. A later line with the
// same key replaces the earlier one.
struct MeminfoValues {
    std::optional<std::string_view> total, free, available, cached, buffers;
};
MeminfoValues read_meminfo_values(std::string_view meminfo_text);

// The whole number at the start of such a value; throws std::invalid_argument.
std::int64_t kilobytes_of(std::string_view value);

// The memory answer's JSON text for the text of /proc/meminfo; throws std::invalid_argument
// when MemTotal or MemAvailable is empty or not a whole number of kB.
std::string ram_answer(std::string_view meminfo_text);

std::string get_ram(const std::string& meminfo_path = kMeminfoPath);

}  // namespace nimbrel::kernel
