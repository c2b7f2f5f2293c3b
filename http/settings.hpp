#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::http {

// Who may read the service, in plain values; every check is off while its
// value is empty. The reader of the configuration fills them.
struct AccessSettings {
    // Extra answer headers (name, value), from a fixed list of names.
    std::vector<std::pair<std::string, std::string>> extra_headers{};
    // Browser origins that may read the answers ("*" for any); no CORS headers at all when absent.
    std::optional<std::vector<std::string>> origins{};
    // Names the service may be asked as (beside IP literals and localhost); any when absent.
    std::optional<std::vector<std::string>> hosts{};
    // User name and bcrypt hash; no authentication when empty.
    std::vector<std::pair<std::string, std::string>> users{};
    // Where the configuration names the hosts and the origins, for what a
    // refused client is told to change.
    std::string hosts_setting{};
    std::string origins_setting{};
};

enum class ClientAuth {
    no_client_cert,
    request_client_cert,
    require_any_client_cert,
    verify_client_cert_if_given,
    require_and_verify_client_cert,
};

// TLS in plain values; the paths are whole already.
struct TlsSettings {
    std::string certificate{};
    std::string key{};
    ClientAuth client_auth = ClientAuth::no_client_cert;
    std::string client_ca{};  // empty: none
    int lowest_version = 0x0303;   // TLS 1.2; OpenSSL's numbers
    int highest_version = 0x0304;  // TLS 1.3
    std::vector<std::string> ciphers{};  // standard (IANA) names, for TLS 1.2 and below
    std::vector<std::string> groups{};   // OpenSSL group names
    bool server_order = true;            // the server's order of the ciphers, not the client's
};

// A setting the server cannot use: which one (and the header or user it is
// about), and why, for the reader to say in the words of its file. `what()`
// says why, unless `why` names a reason that names other settings.
struct SettingError : std::runtime_error {
    enum class Setting { tls, versions, certificate, key, client_ca, ciphers, groups, header, origins, hosts, user };
    enum class Why { said, key_not_of_certificate, client_ca_not_asked_for, any_origin_with_users };

    SettingError(Setting setting, const std::string& message, std::string name = {}, Why why = Why::said)
        : std::runtime_error(message), setting(setting), name(std::move(name)), why(why) {}
    Setting setting;
    std::string name;
    Why why;
};

// A setting of the configuration file that cannot be used, in the file's
// words: `field` is its path in the file ("" for the file as a whole).
struct ConfigError : std::runtime_error {
    ConfigError(std::string field_path, const std::string& message)
        : std::runtime_error(message), field(std::move(field_path)) {}
    std::string field;
};

}  // namespace nimbrel::http
