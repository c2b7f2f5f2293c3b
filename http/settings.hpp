#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::http {

// Who may read the service, as the web configuration file says; all off when empty.
struct AccessConfig {
    // Extra answer headers (name as it is sent, value), from a fixed list of names.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Browser origins that may read the answers; no CORS headers at all when absent.
    std::optional<std::vector<std::string>> cors_origins{};
    // Names the service may be asked as (beside IP literals and localhost); any when absent.
    std::optional<std::vector<std::string>> allowed_hosts{};
    // User name and bcrypt hash; no authentication when empty.
    std::vector<std::pair<std::string, std::string>> basic_auth_users{};
};

enum class ClientAuth {
    no_client_cert,
    request_client_cert,
    require_any_client_cert,
    verify_client_cert_if_given,
    require_and_verify_client_cert,
};

// TLS as the web configuration file says; the paths are whole already.
struct TlsConfig {
    std::string cert_file{};
    std::string key_file{};
    ClientAuth client_auth = ClientAuth::no_client_cert;
    std::string client_ca_file{};  // empty: none
    int min_version = 0x0303;    // TLS 1.2; OpenSSL's numbers
    int max_version = 0x0304;    // TLS 1.3
    std::vector<std::string> cipher_suites{};  // standard (IANA) names, for TLS 1.2 and below
    std::vector<std::string> curve_preferences{};  // OpenSSL group names
    bool prefer_server_cipher_suites = true;
};

// A setting of the web configuration file that cannot be used; `field` is its
// path in the file ("tls_server_config.cert_file").
struct ConfigError : std::runtime_error {
    ConfigError(std::string field_path, const std::string& message)
        : std::runtime_error(message), field(std::move(field_path)) {}
    std::string field;
};

}  // namespace nimbrel::http
