#pragma once

#include <cstddef>
#include <string>

#include "tests/support/floors.hpp"

// What this test process holds, for tests that check that nothing is left behind.

// The sanitizers keep freed memory and shadow pages on purpose: resident
// memory is not compared under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif
#else
inline constexpr bool kSanitizer = false;
#endif

// Open descriptors of this process.
std::size_t open_descriptors();

// The same once the count has stayed put for a while: the server closes its
// side of a connection just after the client has read the answer.
std::size_t settled_descriptor_count();

// A number field of /proc/self/status ("Threads", "VmRSS" in kB); -1 when absent.
long status_field(const std::string& name);

// Raises this process's descriptor limit to at least `wanted` (up to the hard
// limit): room for both ends of thousands of loopback connections.
bool raise_descriptor_limit(std::size_t wanted);
