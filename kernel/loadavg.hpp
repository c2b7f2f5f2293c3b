#pragma once

#include <array>
#include <string>
#include <string_view>

namespace nimbrel::kernel {

inline constexpr const char* kLoadavgPath = "/proc/loadavg";

// The first three words of /proc/loadavg, as the kernel writes them. Throws
// std::invalid_argument on fewer than three.
std::array<std::string_view, 3> load_average_words(std::string_view loadavg_text);

// The load-average answer's JSON text for the text of /proc/loadavg: its first three words
// as the kernel writes them. Throws std::invalid_argument on fewer than three.
std::string loadavg_answer(std::string_view loadavg_text);

std::string get_loadavg(const std::string& loadavg_path = kLoadavgPath);

}  // namespace nimbrel::kernel
