#pragma once

#include "core/json.hpp"

#include <string>
#include <string_view>

inline constexpr const char* kMeminfoPath = "/proc/meminfo";

// The memory answer for the text of /proc/meminfo; throws std::invalid_argument
// when MemTotal or MemAvailable is empty or not a whole number of kB.
JsonValue ram_answer(std::string_view meminfo_text);

JsonValue get_ram(const std::string& meminfo_path = kMeminfoPath);
