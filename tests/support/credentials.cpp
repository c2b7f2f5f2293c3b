/*
 * Makes test credentials: bcrypt hashes through libcrypt, and the base64 header line a client
 * sends for basic authentication.
 */
#include "tests/support/credentials.hpp"

#include <crypt.h>

#include <stdexcept>

std::string bcrypt(const std::string& password, unsigned long cost, const char* prefix) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libcrypt draws the salt itself, so two hashes of one
    // password differ.
    if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting))
        throw std::runtime_error("crypt_gensalt_rn refused the bcrypt prefix " + std::string(prefix));
    // libcrypt needs this work area zeroed before its first use.
    crypt_data data{};
    return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

std::string base64(std::string_view text) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // The cast keeps bytes above 127 from extending their sign over the other bits. For "a",
        // 97 shifted up gives digits 24 and 16, then padding: "YQ==".
        unsigned n = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[n & 63] : '=';
    }
    return out;
}

std::string basic_authorization(std::string_view user_password) {
    return "Authorization: Basic " + base64(user_password) + "\r\n";
}
