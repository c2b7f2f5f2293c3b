#include "tests/support/process_state.hpp"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/floors.hpp"

namespace {

// ThreadSanitizer starts a thread of its own at the process's first thread: made
// here, before any test counts this process's threads, it is in every count alike.
[[maybe_unused]] const bool sanitizer_thread_started = [] {
    if (kSanitizer) std::thread([] {}).join();
    return true;
}();

}  // namespace

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the directory's own descriptor while it is read
}

std::size_t settled_descriptor_count() {
    std::size_t count = open_descriptors();
    for (int same = 0, i = 0; same < 5 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::size_t now = open_descriptors();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

bool raise_descriptor_limit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
