#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace nimbrel::http {

// Limits on what a client may send.
// Request line and headers: 431 beyond, or 414 when the request line alone is longer.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024;  // a GET's body is read and ignored: 413 beyond
// The whole header of each request must arrive within this time of the
// connection's start or of the previous answer; idle keep-alive connections
// close when it runs out.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// While a request waits for its answer, the socket is read in pieces of this
// size to notice a client that leaves.
constexpr std::size_t kWatchReadSize = 512;
// A connection keeps its output buffer between answers up to this size.
constexpr std::size_t kHeldOutputCapacity = 16 * 1024;

}  // namespace nimbrel::http
