/*
 * Makes throwaway certificates with the openssl program and talks TLS to a server on the loopback
 * address. TestCertificates fills a temporary folder whose paths can be given to TlsClientOptions,
 * and client_context turns those options into an SSL_CTX for both kinds of client. tls_exchange
 * sends once and reads until the end, with https_get parsing what it received; TlsConnection stays
 * open and keeps unread bytes in pending_ between answers.
 */
#include "tests/support/tls_client.hpp"

#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"

#include <openssl/err.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/floors.hpp"

namespace {

// Empties OpenSSL's error queue for this thread, so old entries are not reported with a later
// failure. The queue may be empty even after a failure, hence the fallback word.
std::string openssl_error() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += (text.empty() ? "" : "; ") + std::string(buf);
    }
    return text.empty() ? "failed" : text;
}

}  // namespace

TestCertificates::TestCertificates() {
    // The process number separates test processes running at once, and the object's address
    // separates objects alive together in one process.
    dir_ = (std::filesystem::temp_directory_path() / ("tls-test-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<std::uintptr_t>(this))))
               .string();
    std::filesystem::create_directories(dir_);
    std::ofstream(path("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::ofstream(path("client.ext")) << "extendedKeyUsage=clientAuth\n";
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // After the first failure the remaining commands are skipped, so failure_ keeps the cause and
    // not its consequences.
    auto run = [this](std::vector<std::string> args) {
        if (!failure_.empty()) return;
        auto result = run_program("openssl", args, 30000);
        if (result.status != 0) failure_ = "openssl " + args.front() + " failed: " + result.err;
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The CA comes first because both certificates in the loop below are signed with its key.
    run(with({"req", "-x509"}, with(key, {"-keyout", path("ca.key"), "-out", path("ca.crt"), "-days", "2", "-subj",
                                         "/CN=test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                         "keyUsage=critical,keyCertSign,cRLSign"})));
    // Each round makes a key and a signing request, then has the CA sign it; the matching .ext
    // file adds the server's address names or the client's clientAuth use.
    for (std::string who : {"server", "client"}) {
        run(with({"req"}, with(key, {"-keyout", path(who + ".key"), "-out", path(who + ".csr"), "-subj",
                                     "/CN=test " + who})));
        run({"x509", "-req", "-in", path(who + ".csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
             "-CAcreateserial", "-out", path(who + ".crt"), "-days", "2", "-extfile", path(who + ".ext")});
    }
}

// The error_code overload reports a failed removal without throwing from the destructor.
TestCertificates::~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

namespace {

SSL_CTX* client_context(const TlsClientOptions& options) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // A peer that closes without a close_notify alert then counts as an ordinary end, so
    // tls_exchange leaves error empty for it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (options.min_version) SSL_CTX_set_min_proto_version(ctx, options.min_version);
    if (options.max_version) SSL_CTX_set_max_proto_version(ctx, options.max_version);
    if (!options.cipher_list.empty()) SSL_CTX_set_cipher_list(ctx, options.cipher_list.c_str());
    // Without a CA file the context keeps OpenSSL's default for clients, which completes the
    // handshake whatever certificate the server shows.
    if (!options.ca_file.empty()) {
        SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (!options.cert_file.empty()) {
        SSL_CTX_use_certificate_file(ctx, options.cert_file.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
}

}  // namespace

TlsExchange tls_exchange(std::uint16_t port, const std::string& bytes, const TlsClientOptions& options,
                         int timeout_ms) {
    TlsExchange result;
    SSL_CTX* ctx = client_context(options);
    int fd = connect_loopback(port);
    if (fd < 0) {
        SSL_CTX_free(ctx);
        result.error = "cannot connect";
        return result;
    }
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. The limit holds
    // for each blocking socket call, not for the whole exchange.
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) == 1) {
        result.handshake = true;
        result.protocol = SSL_get_version(ssl);
        // The get1 call returns a reference of its own, which X509_free gives back; the hex string
        // and the BIGNUM are separate allocations, freed in turn.
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(peer), nullptr)) {
                char* hex = BN_bn2hex(serial);
                result.serial = hex;
                OPENSSL_free(hex);
                BN_free(serial);
            }
            X509_free(peer);
        }
        if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
            char buf[65536];
            for (;;) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) {
                    // In TLS 1.3 the client's handshake can complete before the server has judged
                    // its certificate, so a refusal may show up here with handshake already true.
                    if (SSL_get_error(ssl, n) != SSL_ERROR_ZERO_RETURN) result.error = openssl_error();
                    break;
                }
                result.received.append(buf, static_cast<std::size_t>(n));
            }
        } else {
            result.error = openssl_error();
        }
    } else {
        result.error = openssl_error();
    }
    // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return result;
}

// The headers are pasted in as they are, so each one must end in "\r\n".
HttpResult https_get(std::uint16_t port, const std::string& target, const std::string& headers,
                     const TlsClientOptions& options) {
    auto exchange = tls_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n", options);
    return parse_answer(exchange.received);
}

TlsConnection::TlsConnection(std::uint16_t port, const TlsClientOptions& options) {
    // OpenSSL writes with write(): a server that closed the connection would
    // end the test process with SIGPIPE rather than fail the write.
    static const bool pipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipe_ignored;
    SSL_CTX* ctx = client_context(options);
    // Stored before connecting, so the destructor frees the context on the early return too.
    ctx_ = ctx;
    fd_ = connect_loopback(port);
    if (fd_ < 0) return;
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_);
    // ssl_ is set only after a completed handshake, which is what open reports. After a failed one
    // fd_ stays open, so closed_by_peer can still watch the socket.
    if (SSL_connect(ssl) == 1) {
        ssl_ = ssl;
    } else {
        ERR_clear_error();
        SSL_free(ssl);
    }
}

TlsConnection::~TlsConnection() {
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool TlsConnection::send(const std::string& bytes) {
    return ssl_ && SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
                       static_cast<int>(bytes.size());
}

// Tries to parse pending_ before reading, so an answer that came along with the previous one is
// returned without touching the socket. An answer counts as whole when its body is exactly as long
// as its Content-Length says; one without that header runs on to the close or timeout and gives
// status 0.
HttpResult TlsConnection::read_answer(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (ssl_) {
        std::string rest;
        auto answer = parse_answer(pending_, &rest);
        if (answer.status != 0 && answer.headers.count("content-length") &&
            answer.body.size() == std::stoul(answer.headers["content-length"])) {
            pending_ = rest;
            return answer;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could wait for
        // data that is already here.
        if (SSL_pending(static_cast<SSL*>(ssl_)) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        }
        int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
        if (n <= 0) {
            ERR_clear_error();
            break;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    return {};
}

// A readable socket may mean data or a close, so one byte is read to tell them apart. A byte that
// does arrive is consumed and not added to pending_.
bool TlsConnection::closed_by_peer(int timeout_ms) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    if (!ssl_) return true;
    char byte;
    int n = SSL_read(static_cast<SSL*>(ssl_), &byte, 1);
    ERR_clear_error();
    return n <= 0;
}
