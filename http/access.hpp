#pragma once

#include "http/settings.hpp"
#include "http/answer.hpp"
#include "http/basic_auth.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::http {

// Who may read the service: the Host check against DNS rebinding, the browser
// origins of CORS, basic authentication and the extra answer headers. Made
// from the web configuration file, anew when it changes; every check is off
// when its setting is.
class AccessPolicy {
public:
    // Throws SettingError for a setting that cannot be used.
    explicit AccessPolicy(const AccessSettings& config);

    // 421 for a Host that names no allowed host (IP literals and localhost always are).
    std::optional<Answer> refuse_host(std::string_view host) const;

    // The answer to a CORS preflight (OPTIONS with Origin and
    // Access-Control-Request-Method) for a path that GET serves; none for any
    // other request, or when CORS is off.
    std::optional<Answer> preflight(std::string_view method, std::string_view origin, std::string_view request_method,
                                    bool path_serves_get) const;

    // Basic authentication; null when it is off.
    const std::shared_ptr<BasicAuth>& basic_auth() const { return basic_auth_; }

    // 401 with WWW-Authenticate, for missing or wrong credentials.
    static Answer unauthorized();

    // The header lines every answer to a request from `origin` carries ("\r\nName: value" each).
    void append_headers(std::string_view origin, std::string& out) const;

private:
    bool origin_allowed(std::string_view origin) const;

    std::string header_lines_;  // the configured headers, formatted once
    std::optional<std::vector<std::string>> origins_;  // lower case; "*" for any
    std::optional<std::vector<std::string>> hosts_;  // lower case, no trailing dot
    std::shared_ptr<BasicAuth> basic_auth_;  // shared with the checks under way
    std::string hosts_setting_, origins_setting_;  // what a refused client is told to change
};

}  // namespace nimbrel::http
