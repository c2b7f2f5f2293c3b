/*
 * Writes a duration in seconds when they come out whole, otherwise in milliseconds.
 */
#include "containers/duration_text.hpp"

namespace nimbrel::containers {

std::string describe_duration(std::chrono::milliseconds duration) {
    // Nothing is rounded: 1500 ms stays "1500 ms", while 0 gives "0 s".
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace nimbrel::containers
