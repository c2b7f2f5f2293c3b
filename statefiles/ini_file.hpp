#pragma once

#include "statefiles/ini_scanner.hpp"
#include "statefiles/section_map.hpp"

#include <string>
#include <string_view>

namespace nimbrel::statefiles {

// The state files, in the state directory.
inline constexpr std::string_view kCpuFile = "cpuload.ini";
inline constexpr std::string_view kDisksFile = "disks.ini";
inline constexpr std::string_view kSharesFile = "shares.ini";

// The path of `file_name` in the state directory `state_dir`.
std::string state_file_path(const std::string& state_dir, std::string_view file_name);

// Reads a state file afresh: its sections and entries, as views into this
// thread's copy of the file, valid until the thread reads its next state file.
// A missing file (or directory on its path, or a dangling link) is logged
// "File {file_path} not found" and thrown as HttpError 404 "{file_name} file not found";
// every other failure is logged "Error reading {file_name} file: {e}" and
// thrown as HttpError 500 "Error reading {file_name} file".
const ScannedText& read_state_file(const std::string& file_path);

// The same reading for callers that report its failures themselves: nothing
// is logged, and a failure is the file reader's FileNotFound or FileError, or
// std::invalid_argument for bytes that are not UTF-8.
const ScannedText& scan_state_file(const std::string& file_path);

// scan_state_file in its two steps: the file's bytes, in this thread's buffer
// until its next state file; then their sections and entries.
std::string_view read_state_file_bytes(const std::string& file_path);
const ScannedText& scan_state_bytes(std::string_view bytes);

// Within a catch block: the failure being handled, of reading `file_path`,
// logged and thrown as read_state_file reports it.
[[noreturn]] void report_state_file_failure(const std::string& file_path);

// What `step()` gives, a step of read_state_file's reading of `file_path`
// (read_state_file_bytes or scan_state_bytes), its failure logged and thrown as
// read_state_file reports it.
template <typename Step>
decltype(auto) reported(const std::string& file_path, const Step& step) {
    try {
        return step();
    } catch (...) {
        report_state_file_failure(file_path);
    }
}

// read_state_file's reading as a section map that owns its text. `pattern`
// is the section pattern the caller expects: the scanner finds kSectionPattern's
// sections only, and any other pattern is a reading failure.
SectionMap parse_ini_file(const std::string& file_path, std::string_view pattern = kSectionPattern);

}  // namespace nimbrel::statefiles
