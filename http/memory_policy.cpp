#include "http/memory_policy.hpp"

#include <malloc.h>

#include <algorithm>

namespace nimbrel::http {

void MemoryPolicy::keep_freed_memory() {
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    // Setting the trim threshold fixes the mmap threshold at 128 KiB: a scrape's
    // text and the Docker daemon's list answer at 100 containers, larger than
    // that, were mapped and unmapped at each scrape (page faults, and TLB
    // flushes on every core the threads ran on). Up to 1 MiB stays in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void MemoryPolicy::opened(std::size_t open_now) {
    peak_ = std::max(peak_, open_now);
}

bool MemoryPolicy::closed(std::size_t open_now) {
    if (open_now >= peak_ / 2) return false;
    const bool crowd_left = peak_ >= kCrowd;
    peak_ = open_now;
    return crowd_left;
}

void MemoryPolicy::trim() {
    ::malloc_trim(0);
}

}  // namespace nimbrel::http
