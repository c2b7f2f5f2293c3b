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
    // A thread that finds the heaps busy takes one of its own (up to eight
    // per core), which then holds what its last scrape or collection freed:
    // at 100 containers the four waiting threads' collections and the I/O
    // threads' scrapes held 4 MiB freed among 17 heaps, none of it reused by
    // another thread. The threads share two; most small blocks come from the
    // thread's own cache without taking a heap's lock.
    ::mallopt(M_ARENA_MAX, 2);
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
