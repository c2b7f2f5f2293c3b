#pragma once

#include <string>
#include <string_view>

// A bcrypt hash of `password` (as `htpasswd -B` makes them), at a low cost by
// default: most tests check which pair is right, not the cost.
std::string bcrypt(const std::string& password, unsigned long cost = 5, const char* prefix = "$2y$");

// `text` in base64, padded.
std::string base64(std::string_view text);

// The header line of a basic-auth request for "user:password", CRLF included.
std::string basic_authorization(std::string_view user_password);
