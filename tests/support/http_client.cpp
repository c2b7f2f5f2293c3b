/*
 * Blocking HTTP client for the tests: a request goes out over a fresh TCP connection, the reply is
 * gathered as raw text until the peer closes or a deadline passes, and that text is then parsed. A
 * failed connection travels as descriptor -1, turns into an empty string in the exchange and ends
 * as a result with status 0, so callers have one value to check. Nothing is kept between calls.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>

#include "tests/support/floors.hpp"

int connect_to(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton both tests the family and fills in the address. It resolves no names, so
    // "localhost" matches neither branch and gives -1.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return -1;
    }
    // The family written through either view is read back here, as sockaddr_storage keeps it at
    // the same place.
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_loopback(std::uint16_t port) {
    return connect_to("127.0.0.1", port);
}

namespace {

// Takes ownership of `fd` and closes it. A timeout is not reported: whatever arrived by then is
// returned.
std::string exchange_on(int fd, const std::string& bytes, int timeout_ms) {
    if (fd < 0) return {};
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has already closed an error here, not a SIGPIPE that ends
        // the test process. The loop then stops, and an answer sent early is still read below.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    // One deadline for the whole reading, counted from the end of sending: with 5000 ms and 1200
    // used, the next poll waits at most 3800, so a trickle of bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

}  // namespace

std::string raw_exchange(std::uint16_t port, const std::string& bytes, int timeout_ms) {
    return exchange_on(connect_loopback(port), bytes, timeout_ms);
}

HttpResult parse_answer(const std::string& text, std::string* rest) {
    HttpResult result;
    auto header_end = text.find("\r\n\r\n");
    // Until the blank line after the headers has arrived the status stays 0 and `rest` gets the
    // text back whole.
    if (header_end == std::string::npos || !text.starts_with("HTTP/")) {
        if (rest) *rest = text;
        return result;
    }
    std::string head = text.substr(0, header_end);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    auto sp1 = status_line.find(' ');
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving 404 and "Not Found". Without
    // a second space the code runs to the end and the reason is empty.
    auto sp2 = status_line.find(' ', sp1 + 1);
    result.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    result.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            auto value_start = line.find_first_not_of(' ', colon + 1);
            // A repeated header keeps its last value.
            result.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
        }
        pos = next + 2;
    }
    std::size_t body_start = header_end + 4;
    if (auto it = result.headers.find("transfer-encoding"); it != result.headers.end() && it->second == "chunked") {
        // Chunks of "SIZE\r\nDATA\r\n" up to the one of size 0.
        std::size_t pos = body_start;
        for (;;) {
            auto size_end = text.find("\r\n", pos);
            if (size_end == std::string::npos) break;
            // The size is hexadecimal, so "1a" is 26 bytes; stoul stops at a ';', which leaves out
            // a chunk extension.
            std::size_t size = std::stoul(text.substr(pos, size_end - pos), nullptr, 16);
            pos = size_end + 2;
            if (size == 0) {
                pos = text.find("\r\n", pos);
                pos = pos == std::string::npos ? text.size() : pos + 2;
                break;
            }
            result.body += text.substr(pos, size);
            // Steps over the data and its line end: for "5\r\nhello\r\n" from 0, `pos` goes to 3,
            // then 10. A cut chunk puts it past the end, which ends the loop.
            pos += size + 2;
        }
        if (rest) *rest = pos < text.size() ? text.substr(pos) : std::string();
        return result;
    }
    std::size_t length = text.size() - body_start;
    // A cut body is kept as it came: 500 bytes under a Content-Length of 1000 give a body of 500.
    // Without the header, all that remains is the body.
    if (auto it = result.headers.find("content-length"); it != result.headers.end())
        length = std::min<std::size_t>(std::stoul(it->second), length);
    result.body = text.substr(body_start, length);
    if (rest) *rest = text.substr(body_start + length);
    return result;
}

HttpResult http_get(std::uint16_t port, const std::string& target, const std::string& method) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return parse_answer(raw_exchange(port, request));
}

HttpResult http_get_at(const std::string& address, std::uint16_t port, const std::string& target) {
    // An IPv6 literal needs brackets in Host: "::1" becomes "[::1]".
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    return parse_answer(exchange_on(connect_to(address, port), request, 5000));
}
