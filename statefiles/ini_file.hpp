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

// Within a catch block: the failure being handled, of reading `file_path`, logged
// and thrown as the routes answer it. A missing file (or directory on its path,
// or a dangling link) is logged "File {file_path} not found" and thrown as
// HttpError 404 "{file_name} file not found"; every other failure is logged
// "Error reading {file_name} file: {e}" and thrown as HttpError 500
// "Error reading {file_name} file".
[[noreturn]] void report_state_file_failure(const std::string& file_path);

// What `step()` gives, a reading of `file_path`, its failure logged and thrown
// as report_state_file_failure reports it.
template <typename Step>
decltype(auto) reported(const std::string& file_path, const Step& step) {
    try {
        return step();
    } catch (...) {
        report_state_file_failure(file_path);
    }
}

}  // namespace nimbrel::statefiles
