#include "statefiles/ini_file.hpp"

#include "core/held_file.hpp"
#include "core/read_file.hpp"

#include <vector>

namespace nimbrel::statefiles {

namespace {

// The bytes of this thread's last state file: reading one allocates nothing
// once the buffer has grown to the files' sizes.
thread_local std::vector<char> buffer;

// A state file is some kilobytes; the memory of a far larger one is given back
// at the thread's next read.
constexpr std::size_t kBufferLimit = std::size_t{1} << 20;

}  // namespace

std::string state_file_path(const std::string& state_dir, std::string_view file_name) {
    std::string path = state_dir;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += file_name;
    return path;
}

std::string_view read_state_file_bytes(const std::string& file_path) {
    if (buffer.size() > kBufferLimit) buffer = {};
    return core::read_held_file(file_path, buffer);
}

}  // namespace nimbrel::statefiles
