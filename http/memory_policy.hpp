#pragma once

#include <cstddef>

namespace nimbrel::http {

// How the server's memory goes back to the system. A scrape's few hundred KiB
// of text and file buffers, freed at the top of a thread's heap, would be
// handed back after every answer and faulted in again for the next (half of a
// scrape's time): up to 4 MiB freed is held in each of the two heaps the
// threads share, which holds the answers of some thirty scrapes in flight at
// 100 KiB each (a NAS with 50 containers). After a crowd of connections has
// left, what they held is given back at once.
class MemoryPolicy {
public:
    // Connections open from this peak on count as a crowd.
    static constexpr std::size_t kCrowd = 32;

    // Keeps up to 4 MiB freed for the next answers in each of two heaps; once, before the server starts.
    static void keep_freed_memory();

    // Counted under the lock of the connections' register.
    void opened(std::size_t open_now);
    // Whether the memory is to be given back now (by trim(), outside that lock):
    // the connections have halved from a peak of a crowd.
    bool closed(std::size_t open_now);

    static void trim();

private:
    std::size_t peak_ = 0;  // since memory was last given back
};

}  // namespace nimbrel::http
