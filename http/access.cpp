/*
 * Decides which hosts and origins are accepted and writes the headers that say so. The constructor
 * checks the settings, throws SettingError on a bad one, and keeps host names and origins in lower
 * case and the configured headers as ready-made lines. The request checks bring the request's
 * value to the same form before comparing. Without a host list every host passes, and without an
 * origin list no cross-origin headers are sent; an empty list is a check that still applies.
 */
#include "http/access.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace nimbrel::http {

namespace {

// The headers the web configuration file may set, as they are sent.
constexpr std::array kSettableHeaders = {
    std::string_view("Content-Security-Policy"), std::string_view("X-Frame-Options"),
    std::string_view("X-Content-Type-Options"),  std::string_view("X-XSS-Protection"),
    std::string_view("Strict-Transport-Security"),
};

// How long a browser may keep a preflight's answer.
constexpr std::string_view kPreflightMaxAge = "600";

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower must not be given a negative char, hence the unsigned parameter.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes first, which saves two copies when they differ.
    return a.size() == b.size() && lower(a) == lower(b);
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The host name of a Host header: without port and trailing dot, in lower
// case; an IPv6 literal keeps its brackets.
std::string host_name(std::string_view host) {
    // "[::1]:3000" gives "[::1]"; without a closing bracket the text is returned whole.
    if (host.starts_with('[')) {
        auto end = host.find(']');
        return std::string(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
    }
    // Only a lone colon starts a port, so a bare "::1" stays whole. "NAS.local.:8080" loses
    // ":8080", then the dot, and becomes "nas.local".
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon)
        host = host.substr(0, colon);
    if (host.ends_with('.')) host.remove_suffix(1);
    return lower(host);
}

bool is_ip_literal(const std::string& name) {
    // Sixteen bytes hold an IPv6 address, the larger of the two that inet_pton writes.
    unsigned char address[16];
    if (name.starts_with('[') && name.ends_with(']'))
        return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), address) == 1;
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// "scheme://host[:port]", as browsers send it in Origin.
bool is_origin(std::string_view origin) {
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    auto rest = origin.substr(scheme_end + 3);
    return !rest.empty() && rest.find_first_of("/?# ") == std::string_view::npos && !has_control_character(origin);
}

using Setting = SettingError::Setting;

std::string checked_header(const std::string& name, const std::string& value) {
    auto known = std::find_if(kSettableHeaders.begin(), kSettableHeaders.end(),
                              [&](std::string_view known_name) { return equal_ignoring_case(known_name, name); });
    if (known == kSettableHeaders.end())
        throw SettingError(Setting::header,
                          "not a header that may be set (Content-Security-Policy, X-Frame-Options, "
                           "X-Content-Type-Options, X-XSS-Protection, Strict-Transport-Security)",
                           name);
    // A carriage return or line feed in the value would end the line and start another header.
    if (value.empty() || has_control_character(value))
        throw SettingError(Setting::header, "empty, or holds a control character", name);
    if (*known == "X-Frame-Options" && !equal_ignoring_case(value, "deny") && !equal_ignoring_case(value, "sameorigin"))
        throw SettingError(Setting::header, "must be \"deny\" or \"sameorigin\"", name);
    if (*known == "X-Content-Type-Options" && !equal_ignoring_case(value, "nosniff"))
        throw SettingError(Setting::header, "must be \"nosniff\"", name);
    // The line break stands in front, so any number of these pieces can be joined; the name is
    // sent in the table's spelling, whatever the settings used.
    return "\r\n" + std::string(*known) + ": " + value;
}

}  // namespace

AccessPolicy::AccessPolicy(const AccessSettings& config)
    : hosts_setting_(config.hosts_setting), origins_setting_(config.origins_setting) {
    for (const auto& [name, value] : config.extra_headers) header_lines_ += checked_header(name, value);
    if (config.origins) {
        origins_.emplace();
        for (const auto& origin : *config.origins) {
            if (origin != "*" && !is_origin(origin))
                throw SettingError(Setting::origins, "\"" + origin + "\" is no origin (scheme://host[:port], or \"*\")");
            // append_headers() names any origin back under "*", and with users it also allows
            // credentials; refusing the two together keeps credentials to origins that are named.
            if (origin == "*" && !config.users.empty())
                throw SettingError(Setting::origins, "\"*\" cannot be used with users: name the origins", {},
                                   SettingError::Why::any_origin_with_users);
            origins_->push_back(lower(origin));
        }
    }
    if (config.hosts) {
        hosts_.emplace();
        for (const auto& host : *config.hosts) {
            if (host.empty() || host.find_first_of(":/ \t") != std::string::npos || has_control_character(host))
                throw SettingError(Setting::hosts, "\"" + host + "\" is no host name (no port)");
            // Through host_name(), as the request's host is, so "stats.example." in the settings
            // matches a request for "stats.example".
            hosts_->push_back(host_name(host));
        }
    }
    if (!config.users.empty()) basic_auth_ = std::make_shared<BasicAuth>(config.users);
}

std::optional<Answer> AccessPolicy::refuse_host(std::string_view host) const {
    // A request with an empty host is let through, even when there is a list.
    if (!hosts_ || host.empty()) return std::nullopt;
    const std::string name = host_name(host);
    // These pass whatever the list holds, so the service can still be reached by address.
    if (name == "localhost" || is_ip_literal(name) ||
        std::find(hosts_->begin(), hosts_->end(), name) != hosts_->end())
        return std::nullopt;
    return detail_answer(421, "Host " + name + " is not allowed: add it to " + hosts_setting_ +
                                  " in the web configuration file");
}

bool AccessPolicy::origin_allowed(std::string_view origin) const {
    if (!origins_ || origin.empty()) return false;
    const std::string wanted = lower(origin);
    return std::any_of(origins_->begin(), origins_->end(),
                       [&](const std::string& allowed) { return allowed == "*" || allowed == wanted; });
}

std::optional<Answer> AccessPolicy::preflight(std::string_view method, std::string_view origin,
                                              std::string_view request_method, bool path_serves_get) const {
    // None means this is not a preflight for the policy to answer. The requested method need only
    // be present; the answer names GET whatever it was.
    if (!origins_ || method != "OPTIONS" || origin.empty() || request_method.empty() || !path_serves_get)
        return std::nullopt;
    if (!origin_allowed(origin))
        return detail_answer(403, "Origin " + std::string(origin) + " is not allowed: add it to " +
                                      origins_setting_ + " in the web configuration file");
    Answer answer{.status = 204};
    // No origin is named here: append_headers() writes that line.
    answer.extra_headers = "\r\nAccess-Control-Allow-Methods: GET\r\nAccess-Control-Allow-Headers: Authorization";
    answer.extra_headers += "\r\nAccess-Control-Max-Age: ";
    answer.extra_headers += kPreflightMaxAge;
    return answer;
}

Answer AccessPolicy::unauthorized() {
    Answer answer = detail_answer(401, "Not authenticated");
    // The charset asks the browser to send user and password as UTF-8.
    answer.extra_headers = "\r\nWWW-Authenticate: Basic realm=\"nimbrel-stats-api\", charset=\"UTF-8\"";
    return answer;
}

void AccessPolicy::append_headers(std::string_view origin, std::string& out) const {
    out += header_lines_;
    if (!origins_) return;
    if (origin_allowed(origin)) {
        out += "\r\nAccess-Control-Allow-Origin: ";
        // An allowed origin is named back, also under "*": a browser sends no
        // credentials to "*", and the answer may then vary with it.
        out += origin;
        if (basic_auth_) out += "\r\nAccess-Control-Allow-Credentials: true";
    }
    // Added for refused origins too, so that a cache does not hand one origin's answer to another.
    out += "\r\nVary: Origin";
}

}  // namespace nimbrel::http
