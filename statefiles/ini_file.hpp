#pragma once

#include <string>
#include <string_view>

namespace nimbrel::statefiles {

// The state files, in the state directory.
inline constexpr std::string_view kCpuFile = "cpuload.ini";
inline constexpr std::string_view kDisksFile = "disks.ini";
inline constexpr std::string_view kSharesFile = "shares.ini";

// The path of `file_name` in the state directory `state_dir`.
std::string state_file_path(const std::string& state_dir, std::string_view file_name);

// A state file's bytes, read afresh from what its path names now (see
// core/held_file), in this thread's buffer until its next state file. A
// failure is the file reader's FileNotFound or FileError.
std::string_view read_state_file_bytes(const std::string& file_path);

}  // namespace nimbrel::statefiles
