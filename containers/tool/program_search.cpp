/*
 * Walks the directories of PATH to predict whether a program could be started, without starting
 * it. The first regular, executable match ends the walk with 0; otherwise one EACCES outweighs
 * ENOENT for the rest of the walk.
 */
#include "containers/tool/program_search.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::containers {

int program_search_error(const std::string& program) {
    // Without this, an empty name would make each candidate a directory and give EACCES.
    if (program.empty()) return ENOENT;
    if (program.find('/') != std::string::npos) return 0;
    const char* path = std::getenv("PATH");
    // The C library's search path when PATH is not set.
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    int error = ENOENT;
    while (true) {
        // The minimum turns npos into the full length, so the last entry needs no special case:
        // "/a:" yields "/a", then an empty entry.
        const std::size_t end = std::min(dirs.find(':'), dirs.size());
        std::string_view dir = dirs.substr(0, end);
        // An empty entry is the current directory.
        std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return 0;
            error = EACCES;
        } else if (errno == EACCES) {
            error = EACCES;
        }
        if (end == dirs.size()) return error;
        dirs.remove_prefix(end + 1);
    }
}

}  // namespace nimbrel::containers
