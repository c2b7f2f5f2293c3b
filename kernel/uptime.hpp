#pragma once

#include <string>
#include <string_view>

namespace nimbrel::kernel {

inline constexpr const char* kUptimePath = "/proc/uptime";

// The first word of /proc/uptime as seconds. Throws std::invalid_argument when
// the file is empty or that word is not a finite number.
double uptime_seconds(std::string_view uptime_text);

// The uptime answer's JSON text for the text of /proc/uptime. Throws std::invalid_argument
// when the file is empty or its first word is not a finite number.
std::string uptime_answer(std::string_view uptime_text);

std::string get_uptime(const std::string& uptime_path = kUptimePath);

}  // namespace nimbrel::kernel
