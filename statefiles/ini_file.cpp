#include "statefiles/ini_file.hpp"

#include "core/http_error.hpp"
#include "core/held_file.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"

#include <stdexcept>
#include <vector>

namespace nimbrel::statefiles {

namespace {

// What a thread keeps from one state file to the next, so that reading one
// allocates nothing once these have grown to the files' sizes.
struct ThreadBuffers {
    std::vector<char> bytes;
    std::string lf_text;
    ScannedText scanned;
};
thread_local ThreadBuffers buffers;

// A state file is some kilobytes; the memory of a far larger one is not kept
// past the thread's next read.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

}  // namespace

void report_state_file_failure(const std::string& file_path) {
    const std::string file_name = file_path.substr(file_path.rfind('/') + 1);
    try {
        throw;
    } catch (const core::FileNotFound&) {
        core::logger().error("File {} not found", file_path);
        throw core::HttpError(404, file_name + " file not found");
    } catch (const std::exception& e) {
        core::logger().error("Error reading {} file: {}", file_name, e.what());
        throw core::HttpError(500, "Error reading " + file_name + " file");
    }
}

std::string state_file_path(const std::string& state_dir, std::string_view file_name) {
    std::string path = state_dir;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += file_name;
    return path;
}

std::string_view read_state_file_bytes(const std::string& file_path) {
    if (buffers.bytes.size() > kKeptBytes) buffers = {};
    return core::read_held_file(file_path, buffers.bytes);
}

const ScannedText& scan_state_bytes(std::string_view bytes) {
    scan_ini_text(bytes, buffers.lf_text, buffers.scanned);
    return buffers.scanned;
}

const ScannedText& scan_state_file(const std::string& file_path) {
    return scan_state_bytes(read_state_file_bytes(file_path));
}

const ScannedText& read_state_file(const std::string& file_path) {
    return reported(file_path, [&]() -> const ScannedText& { return scan_state_file(file_path); });
}

SectionMap parse_ini_file(const std::string& file_path, std::string_view pattern) {
    try {
        if (pattern != kSectionPattern)
            throw std::invalid_argument("unsupported section pattern: " + std::string(pattern));
    } catch (...) {
        report_state_file_failure(file_path);
    }
    return section_map_of(read_state_file(file_path));
}

}  // namespace nimbrel::statefiles
