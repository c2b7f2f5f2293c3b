#pragma once

#include <cstdint>
#include <string>

#include "tests/support/http_client.hpp"

#include "tests/support/floors.hpp"

// Keys and certificates made by `openssl req` for a test: a CA, the server's
// (for 127.0.0.1 and localhost) and a client's, both signed by the CA; the
// folder is removed with it.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    const std::string& failure() const { return failure_; }  // empty when all were made
    std::string path(const std::string& name) const { return dir_ + "/" + name; }  // ca.crt, server.key, ...

private:
    std::string dir_;
    std::string failure_;
};

struct TlsClientOptions {
    int min_version = 0;  // OpenSSL's numbers (TLS1_1_VERSION ...); 0: its default
    int max_version = 0;
    std::string cipher_list{};  // for TLS 1.2 and below; "" the default
    std::string ca_file{};      // verifies the server against it when given
    std::string cert_file{};    // the client's certificate and key
    std::string key_file{};
};

struct TlsExchange {
    bool handshake = false;  // the handshake completed
    std::string protocol{};    // "TLSv1.3" ...
    std::string serial{};      // the server certificate's serial number, in hex
    std::string error{};       // OpenSSL's words for what failed
    std::string received{};    // what came back until the server closed
};

// Connects to 127.0.0.1:port over TLS, sends `bytes` and reads until the server closes.
TlsExchange tls_exchange(std::uint16_t port, const std::string& bytes, const TlsClientOptions& options = {},
                         int timeout_ms = 5000);

// A GET with "Connection: close" over TLS; status 0 when no answer came.
HttpResult https_get(std::uint16_t port, const std::string& target, const std::string& headers = "",
                     const TlsClientOptions& options = {});

// One TLS connection to 127.0.0.1 for request after request (keep-alive).
class TlsConnection {
public:
    TlsConnection(std::uint16_t port, const TlsClientOptions& options = {});
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool open() const { return ssl_ != nullptr; }  // the handshake completed
    bool send(const std::string& bytes);
    // Reads until one whole answer (with its Content-Length body) came; status 0 on a close or timeout.
    HttpResult read_answer(int timeout_ms = 5000);
    // True when the server closes the connection within the timeout.
    bool closed_by_peer(int timeout_ms);

private:
    void* ctx_ = nullptr;  // SSL_CTX
    void* ssl_ = nullptr;  // SSL
    int fd_ = -1;
    std::string pending_;
};
