/*
 * Turns the YAML web configuration into a WebConfig, or throws a ConfigError that names the
 * setting by its dotted path in the file. The text is loaded into a tree, then walked section by
 * section through members(), which builds those paths and hands each value to a small typed
 * reader. Reading stops at the first bad value or unknown key, so a caller gets a whole
 * configuration or none. Nothing is kept between calls, so a changed file can be read again from
 * the start. Settings refused later, by the server, are put back into the file's terms by
 * config_error_of().
 */
#include "app/web_config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace nimbrel::app {

using http::ConfigError;

namespace {

// A word the file may use and the number it stands for. Being plain int, it lets one_of() serve
// both tables below.
struct Named {
    std::string_view name;
    int value;
};

// The numbers are TLS's own protocol versions, which rise with the version, so read_tls() can
// compare them with ">".
constexpr std::array kVersions = {Named{"TLS10", 0x0301}, Named{"TLS11", 0x0302}, Named{"TLS12", 0x0303},
                                  Named{"TLS13", 0x0304}};
// The enumerators are stored as int and cast back to http::ClientAuth in read_tls().
constexpr std::array kClientAuth = {
    Named{"NoClientCert", static_cast<int>(http::ClientAuth::no_client_cert)},
    Named{"RequestClientCert", static_cast<int>(http::ClientAuth::request_client_cert)},
    Named{"RequireAnyClientCert", static_cast<int>(http::ClientAuth::require_any_client_cert)},
    Named{"VerifyClientCertIfGiven", static_cast<int>(http::ClientAuth::verify_client_cert_if_given)},
    Named{"RequireAndVerifyClientCert", static_cast<int>(http::ClientAuth::require_and_verify_client_cert)},
};
// The curves by the names the exporters' files use, and OpenSSL's.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves = {{
    {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}}};

// Shared by read_config() and config_error_of(). They must equal the paths members() builds, or
// the same setting would go by two names in the log.
constexpr std::string_view kHostsField = "http_server_config.allowed_hosts";
constexpr std::string_view kOriginsField = "http_server_config.cors_origins";

// Numbers and booleans are scalars too and are taken as written. A key with nothing after it is
// null, not a scalar, and is refused.
std::string text(const YAML::Node& node, const std::string& field) {
    if (!node.IsScalar()) throw ConfigError(field, "must be a text");
    return node.Scalar();
}

// Takes what yaml-cpp reads as a boolean, so "yes" and "off" pass as well as "true" and "false".
bool flag(const YAML::Node& node, const std::string& field) {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) throw ConfigError(field, "must be true or false");
    return value;
}

// A key with nothing after it gives an empty list. A bad item is reported under the list's own
// field, without its position.
std::vector<std::string> texts(const YAML::Node& node, const std::string& field) {
    if (node.IsNull()) return {};
    if (!node.IsSequence()) throw ConfigError(field, "must be a list");
    std::vector<std::string> out;
    for (const auto& item : node) out.push_back(text(item, field));
    return out;
}

template <std::size_t N>
int one_of(const YAML::Node& node, const std::string& field, const std::array<Named, N>& choices) {
    // The match is exact, case included. The names passed over are gathered on the way, so the
    // list is complete by the time the throw is reached: "TLS1.2" is answered with "is none of
    // TLS10, TLS11, TLS12, TLS13".
    const std::string value = text(node, field);
    std::string names;
    for (const auto& choice : choices) {
        if (choice.name == value) return choice.value;
        names += (names.empty() ? "" : ", ") + std::string(choice.name);
    }
    throw ConfigError(field, "\"" + value + "\" is none of " + names);
}

// Calls `each(key, value, field)` for every member of the mapping `node`
// (nothing for an empty one).
template <typename Each>
void members(const YAML::Node& node, const std::string& field, Each each) {
    if (node.IsNull()) return;
    if (!node.IsMap()) throw ConfigError(field, "must be a mapping");
    for (const auto& member : node) {
        const std::string key = text(member.first, field);
        // The root is walked with an empty field, so its keys get no leading dot; one level down,
        // "headers" becomes "http_server_config.headers".
        each(key, member.second, field.empty() ? key : field + "." + key);
    }
}

// A misspelt key stops the read instead of being passed over. As it never returns, it can end an
// else-if chain.
[[noreturn]] void unknown(const std::string& field) {
    throw ConfigError(field, "unknown setting");
}

std::string path_from(const std::filesystem::path& folder, const std::string& path) {
    // An empty path stays empty: joined to the folder it would no longer be, and the empty()
    // checks in read_tls() would take it as given. An absolute path replaces the folder;
    // "../tls/a.pem" from /etc/nimbrel gives /etc/tls/a.pem.
    return path.empty() ? path : (folder / path).lexically_normal().string();
}

// Every key is read before it is decided whether TLS is on, so a bad value is refused even in a
// section that leaves it off.
std::optional<http::TlsSettings> read_tls(const YAML::Node& node, const std::filesystem::path& folder) {
    http::TlsSettings tls;
    bool any = false;
    members(node, "tls_server_config", [&](const std::string& key, const YAML::Node& value, const std::string& field) {
        any = true;
        if (key == "cert_file") tls.certificate = path_from(folder, text(value, field));
        else if (key == "key_file") tls.key = path_from(folder, text(value, field));
        else if (key == "client_ca_file") tls.client_ca = path_from(folder, text(value, field));
        else if (key == "client_auth_type") tls.client_auth = static_cast<http::ClientAuth>(one_of(value, field, kClientAuth));
        else if (key == "min_version") tls.lowest_version = one_of(value, field, kVersions);
        else if (key == "max_version") tls.highest_version = one_of(value, field, kVersions);
        else if (key == "cipher_suites") tls.ciphers = texts(value, field);
        else if (key == "prefer_server_cipher_suites") tls.server_order = flag(value, field);
        else if (key == "curve_preferences") {
            for (const auto& name : texts(value, field)) {
                auto curve = std::find_if(kCurves.begin(), kCurves.end(), [&](const auto& c) { return c.first == name; });
                if (curve == kCurves.end())
                    throw ConfigError(field, "\"" + name + "\" is none of CurveP256, CurveP384, CurveP521, X25519");
                // Added in the file's order, under OpenSSL's name.
                tls.groups.emplace_back(curve->second);
            }
        } else unknown(field);
    });
    // As in the exporters: a section without certificate and key leaves TLS off.
    if (!any || (tls.certificate.empty() && tls.key.empty())) return std::nullopt;
    if (tls.certificate.empty()) throw ConfigError("tls_server_config.cert_file", "missing (key_file is given)");
    if (tls.key.empty()) throw ConfigError("tls_server_config.key_file", "missing (cert_file is given)");
    // Compared after the whole section is read, since the two keys may come in either order: TLS13
    // with a max_version of TLS12 is 0x0304 > 0x0303 and is refused.
    if (tls.lowest_version > tls.highest_version)
        throw ConfigError("tls_server_config.min_version", "is above max_version");
    return tls;
}

void read_http(const YAML::Node& node, http::AccessSettings& access) {
    members(node, "http_server_config", [&](const std::string& key, const YAML::Node& value, const std::string& field) {
        if (key == "headers") {
            members(value, field, [&](const std::string& name, const YAML::Node& header, const std::string& header_field) {
                // The header's name is the key itself, kept in the file's order.
                access.extra_headers.emplace_back(name, text(header, header_field));
            });
        } else if (key == "http2") {
            flag(value, field);  // this server speaks HTTP/1.1 only, which every client takes
        } else if (key == "cors_origins") {
            access.origins = texts(value, field);
        } else if (key == "allowed_hosts") {
            access.hosts = texts(value, field);
        } else {
            unknown(field);
        }
    });
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ConfigError("", std::string("cannot read: ") + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw ConfigError("", std::string("cannot read: ") + std::strerror(errno));
    return text.str();
}

// Declared ahead because read_web_config_text() calls it before its body appears.
WebConfig read_config(const std::string& content, const std::string& folder_path);

}  // namespace

// Finds the field first, then the words. Where the fault is a clash between two settings, the
// message names the other one in the file's spelling.
ConfigError config_error_of(const http::SettingError& e) {
    using Setting = http::SettingError::Setting;
    using Why = http::SettingError::Why;
    std::string field;
    switch (e.setting) {
    case Setting::tls: field = "tls_server_config"; break;
    case Setting::versions: field = "tls_server_config.min_version"; break;
    case Setting::certificate: field = "tls_server_config.cert_file"; break;
    case Setting::key: field = "tls_server_config.key_file"; break;
    case Setting::client_ca: field = "tls_server_config.client_ca_file"; break;
    case Setting::ciphers: field = "tls_server_config.cipher_suites"; break;
    case Setting::groups: field = "tls_server_config.curve_preferences"; break;
    case Setting::header: field = "http_server_config.headers." + e.name; break;
    case Setting::origins: field = kOriginsField; break;
    case Setting::hosts: field = kHostsField; break;
    case Setting::user: field = "basic_auth_users." + e.name; break;
    }
    switch (e.why) {
    case Why::said: return ConfigError(field, e.what());
    case Why::key_not_of_certificate: return ConfigError(field, "does not belong to the certificate of cert_file");
    case Why::client_ca_not_asked_for:
        return ConfigError(field, "given, but client_auth_type is NoClientCert: no client certificate is asked for");
    case Why::any_origin_with_users:
        return ConfigError(field, "\"*\" cannot be used with basic_auth_users: name the origins");
    }
    // Reached only by a value outside the enumerators; it then speaks as Why::said does.
    return ConfigError(field, e.what());
}

WebConfig read_web_config(const std::string& path) {
    // For a bare file name the parent path is empty, so relative paths in it are left to the
    // working directory.
    return read_web_config_text(read_file(path), std::filesystem::path(path).parent_path().string());
}

std::string one_line(std::string text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and be lost as "?".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

WebConfig read_web_config_text(const std::string& content, const std::string& folder_path) {
    try {
        return read_config(content, folder_path);
    } catch (const ConfigError& e) {
        // The file's own text (a key, a value quoted back) stays on the log's one line.
        throw ConfigError(one_line(e.field), one_line(e.what()));
    }
}

namespace {

WebConfig read_config(const std::string& content, const std::string& folder_path) {
    YAML::Node root;
    try {
        root = YAML::Load(content);
    } catch (const YAML::Exception& e) {
        // yaml-cpp counts lines from 0, hence the + 1.
        throw ConfigError("", "not valid YAML: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    const std::filesystem::path folder = folder_path;
    WebConfig config;
    // Set before the walk, so they are there for an empty file too, which loads as null and yields
    // the defaults.
    config.access.hosts_setting = std::string(kHostsField);
    config.access.origins_setting = std::string(kOriginsField);
    members(root, "", [&](const std::string& key, const YAML::Node& value, const std::string& field) {
        if (key == "tls_server_config") {
            config.tls = read_tls(value, folder);
        } else if (key == "http_server_config") {
            read_http(value, config.access);
        } else if (key == "basic_auth_users") {
            members(value, field, [&](const std::string& user, const YAML::Node& hash, const std::string& user_field) {
                // Reported under the section, as the user's own field would end in a bare dot.
                if (user.empty()) throw ConfigError(field, "a user name is empty");
                config.access.users.emplace_back(user, text(hash, user_field));
            });
        } else {
            unknown(field);
        }
    });
    return config;
}

}  // namespace

}  // namespace nimbrel::app
