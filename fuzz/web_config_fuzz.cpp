// The web configuration reader on any text: a configuration, or a ConfigError
// of one line; never another failure, a crash or a hang.
#include "app/web_config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto config = nimbrel::app::read_web_config_text(text, "/etc/nimbrel");
        if (config.tls && (config.tls->certificate.empty() || config.tls->key.empty())) std::abort();
    } catch (const nimbrel::http::ConfigError& e) {
        const std::string line = e.field + ": " + e.what();
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();
    }
    return 0;
}
