// The readers of the Docker daemon's API answers on any bytes: no crash, a
// failure only as std::runtime_error, and every listed container with an id.
#include "containers/engine/engine_answers.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

using namespace nimbrel::containers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view json(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& container : read_container_list(json))
            if (container.id.empty()) std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        auto figures = read_container_stats({"0123456789abcdef", "web"}, json);
        if (figures.id != "0123456789ab" || figures.name != "web") std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        read_daemon_info(json);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
