/*
 * Builds a server-side OpenSSL context from the settings in one pass and throws at the first
 * setting that cannot be used, naming it. The certificate is loaded before the key, because the
 * key is checked against it. Cipher suites, groups and client certificate rules follow, and the
 * context is handed over only when every step has passed. Failures go through openssl_failure,
 * which empties OpenSSL's per-thread error queue so that one failure's words do not turn up in a
 * later one.
 */
#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nimbrel::http {

namespace ssl = boost::asio::ssl;

namespace {

using Setting = SettingError::Setting;

// OpenSSL's last failure, in its words.
std::string openssl_failure() {
    // The newest entry is taken before the queue is cleared; the other way round, the code would
    // always be 0 and the text "failed".
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A clear "cannot read" before OpenSSL's own words for what it cannot parse.
void check_readable(const std::string& path, Setting setting) {
    if (path.empty()) throw SettingError(setting, "missing");
    // Only the opening is tried here. The contents are left to OpenSSL, which opens the path again
    // itself.
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw SettingError(setting, "cannot read " + path + ": " + std::strerror(errno));
    std::fclose(file);
}

}  // namespace

std::unique_ptr<ssl::context> make_tls_context(const TlsSettings& config) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (config.server_order) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Both calls return 0 for a version they do not accept, and the two share one setting in the
    // error.
    if (!SSL_CTX_set_min_proto_version(ctx, config.lowest_version) ||
        !SSL_CTX_set_max_proto_version(ctx, config.highest_version))
        throw SettingError(Setting::versions, openssl_failure());

    check_readable(config.certificate, Setting::certificate);
    if (SSL_CTX_use_certificate_chain_file(ctx, config.certificate.c_str()) != 1)
        throw SettingError(Setting::certificate, config.certificate + ": " + openssl_failure());
    check_readable(config.key, Setting::key);
    // With the certificate already loaded, OpenSSL compares the key with it here and can refuse it
    // with a mismatch. That reason is let through to the next check, which has its own message;
    // other failures are reported as a bad key file.
    const bool key_taken = SSL_CTX_use_PrivateKey_file(ctx, config.key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!key_taken && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH)
        throw SettingError(Setting::key, config.key + ": " + openssl_failure());
    if (!key_taken || SSL_CTX_check_private_key(ctx) != 1) {
        // This message does not use OpenSSL's words, so the queue is emptied by hand.
        ERR_clear_error();
        throw SettingError(Setting::key, "does not belong to the certificate", {},
                           SettingError::Why::key_not_of_certificate);
    }

    // Suites are given by their standard names and translated for OpenSSL:
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 becomes ECDHE-RSA-AES128-GCM-SHA256. Their order is
    // kept, joined with colons. An empty setting leaves the library's default list, and TLS 1.3
    // suites are not touched by this call.
    if (!config.ciphers.empty()) {
        std::string list;
        for (const auto& name : config.ciphers) {
            const char* openssl_name = OPENSSL_cipher_name(name.c_str());
            if (!openssl_name || std::strcmp(openssl_name, "(NONE)") == 0)
                throw SettingError(Setting::ciphers, "unknown cipher suite " + name);
            if (!list.empty()) list += ':';
            list += openssl_name;
        }
        if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
            throw SettingError(Setting::ciphers, "none of them can be used: " + openssl_failure());
    }
    if (!config.groups.empty()) {
        std::string list;
        // X25519 and P-256 become "X25519:P-256"; the colon is put before each name but the first.
        for (const auto& name : config.groups) list += (list.empty() ? "" : ":") + name;
        if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) throw SettingError(Setting::groups, openssl_failure());
    }

    const bool verifies = config.client_auth == ClientAuth::verify_client_cert_if_given ||
                          config.client_auth == ClientAuth::require_and_verify_client_cert;
    if (verifies && config.client_ca.empty())
        throw SettingError(Setting::client_ca, "needed to verify client certificates");
    if (!config.client_ca.empty()) {
        if (config.client_auth == ClientAuth::no_client_cert)
            throw SettingError(Setting::client_ca, "given, but no client certificate is asked for", {},
                               SettingError::Why::client_ca_not_asked_for);
        check_readable(config.client_ca, Setting::client_ca);
        if (SSL_CTX_load_verify_locations(ctx, config.client_ca.c_str(), nullptr) != 1)
            throw SettingError(Setting::client_ca, config.client_ca + ": " + openssl_failure());
        // These names are sent to the client as a hint to which certificate to choose. The context
        // takes ownership of the list, so it is not freed here.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.client_ca.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
    }
    // Resumed sessions keep the client's verified certificate.
    static const unsigned char session_context[] = "nimbrel-stats-api";
    // The terminating zero is left out of the length, so 17 bytes are used, within OpenSSL's limit
    // of 32.
    SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1);

    // Returning 1 lets the handshake go on whatever the chain check found, which is what the two
    // modes that do not verify need.
    auto accept_any = [](int, X509_STORE_CTX*) { return 1; };
    // SSL_VERIFY_PEER asks for a certificate, and the second flag ends the handshake when none
    // comes. A null callback leaves OpenSSL's own verdict on the chain in force.
    switch (config.client_auth) {
    case ClientAuth::no_client_cert: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuth::request_client_cert: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any); break;
    case ClientAuth::require_any_client_cert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
        break;
    case ClientAuth::verify_client_cert_if_given: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); break;
    case ClientAuth::require_and_verify_client_cert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    return context;
}

}  // namespace nimbrel::http
