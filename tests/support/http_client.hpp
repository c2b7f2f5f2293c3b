#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/floors.hpp"

struct HttpResult {
    int status = 0;  // 0 when the server closed without an answer
    std::string reason;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request over a new connection to 127.0.0.1 ("Connection: close").
HttpResult http_get(std::uint16_t port, const std::string& target, const std::string& method = "GET");

// The same to a literal IPv4 or IPv6 address; status 0 when it cannot connect.
HttpResult http_get_at(const std::string& address, std::uint16_t port, const std::string& target);

// Sends raw bytes, then reads until the server closes or `timeout_ms` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms = 5000);

// Parses the first answer in `text` (a chunked body joined); `rest` receives what follows it.
HttpResult parse_answer(const std::string& text, std::string* rest = nullptr);

// A connected socket to 127.0.0.1:port (-1 on failure); the caller closes it.
int connect_loopback(std::uint16_t port);
// The same to a literal IPv4 or IPv6 address.
int connect_to(const std::string& address, std::uint16_t port);
