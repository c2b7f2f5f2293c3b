#pragma once

#include "http/access.hpp"
#include "http/answer.hpp"
#include "http/dispatch.hpp"
#include "http/password_checks.hpp"

#include <boost/beast/http/field.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel::http {

// What the gate reads of a request.
struct GateRequest {
    std::string_view method;
    std::string_view target;
    std::string_view host;
    std::string_view origin;
    std::string_view preflight_method;  // Access-Control-Request-Method
    std::string_view authorization;
};

// The gate's view of a parsed request; `target` and `origin` are the session's copies.
template <typename Request>
GateRequest gate_request_of(const Request& request, std::string_view target, std::string_view origin) {
    namespace beast_http = boost::beast::http;
    return {request.method_string(), target, request[beast_http::field::host], origin,
            request[beast_http::field::access_control_request_method],
            request[beast_http::field::authorization]};
}

// The request goes on to dispatch now.
struct GoOn {};
// Its credentials are being checked: it goes on once they are found right.
struct Checking {};
// Answer now (a refusal, a preflight's answer), go on, or go on once verified.
using Admission = std::variant<Answer, GoOn, Checking>;

// Where a pair not yet remembered is checked, for whom, and who hears the
// verdict (`verified(right)`, called once from the checks' lane).
struct CredentialLane {
    PasswordChecks* checks = nullptr;  // needed under basic authentication
    std::function<std::string()> peer_address;  // asked only when a pair is checked or refused
    std::function<void(bool right)> verified;
};

// The access gate: the Host check, a CORS preflight (for a path the router
// serves) and basic authentication, in that order. A pair not yet
// remembered is handed to the password checks' lane; a pair known wrong is
// counted as a failed login.
Admission admit(const AccessPolicy& access, const Router& router, const GateRequest& request,
                CredentialLane lane);

}  // namespace nimbrel::http
