// The Authorization header's parser on any value: no crash; what it takes is
// a user without a colon, and the pair encoded again parses to itself.
#include "http/basic_auth.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using nimbrel::http::parse_basic_authorization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_basic_authorization(header);
    if (!parsed) return 0;
    if (parsed->user.find(':') != std::string::npos) std::abort();
    const std::string pair = parsed->user + ":" + parsed->password;
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(n));
    if (pair.empty() || encoded.size() > 4096) return 0;
    auto again = parse_basic_authorization("Basic " + encoded);
    if (!again || again->user != parsed->user || again->password != parsed->password) std::abort();
    return 0;
}
