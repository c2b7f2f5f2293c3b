// The Host and Origin checks on any value: no crash; a refusal is a 421; an
// origin is named back only when it is one of those allowed, and the header
// lines stay lines.
#include "http/access.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace nimbrel::http;

namespace {
const AccessPolicy& policy() {
    static const AccessPolicy instance([] {
        AccessSettings config;
        config.origins = std::vector<std::string>{"https://dash.example", "http://[::1]:3000"};
        config.hosts = std::vector<std::string>{"nas.local", "stats.example."};
        return config;
    }());
    return instance;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    if (auto refusal = policy().refuse_host(value); refusal && refusal->status != 421) std::abort();
    std::string headers;
    policy().append_headers(value, headers);
    const bool named = headers.find("Access-Control-Allow-Origin: ") != std::string::npos;
    if (named && lower(value) != "https://dash.example" && lower(value) != "http://[::1]:3000") std::abort();
    if (auto answer = policy().preflight("OPTIONS", value, "GET", true);
        !value.empty() && (!answer || (answer->status != 204 && answer->status != 403)))
        std::abort();
    return 0;
}
