/*
 * Decides from a request's header fields whether it gets its answer here, goes on at once or waits
 * for a password check. The first step that settles the request ends the gate, so a refused host
 * never reaches authentication. The verdicts BasicAuth remembers are asked first, and a pair
 * without one moves into the checks' lane together with its callback.
 */
#include "http/access_gate.hpp"

#include "http/basic_auth.hpp"

#include <string>
#include <utility>

namespace nimbrel::http {

Admission admit(const AccessPolicy& access, const Router& router, const GateRequest& request,
                CredentialLane lane) {
    if (auto refusal = access.refuse_host(request.host)) return std::move(*refusal);
    // Ahead of authentication because browsers send a preflight without credentials: a 401 here
    // would block the real request. An OPTIONS that is no preflight falls through to the password.
    if (request.method == "OPTIONS") {
        if (auto answer = access.preflight(request.method, request.origin, request.preflight_method,
                                           serves_path(router, request.target)))
            return std::move(*answer);
    }
    const auto& auth = access.basic_auth();
    if (!auth) return GoOn{};
    auto credentials = parse_basic_authorization(request.authorization);
    if (!credentials) return AccessPolicy::unauthorized();
    // Three outcomes: an empty optional equals neither true nor false, so an unknown pair passes
    // both tests below and is submitted.
    const auto known = auth->recall(*credentials);
    if (known == true) return GoOn{};
    PasswordChecks& checks = *lane.checks;
    const std::string address = lane.peer_address();
    // The failure, when the pair is checked and wrong, is logged by the checks.
    if (known == false) {
        checks.failed_logins().failed(address, credentials->user);
        return AccessPolicy::unauthorized();
    }
    // A bcrypt takes tens of milliseconds: in the checks' own lane, fair between addresses.
    if (checks.submit(auth, address, std::move(*credentials), std::move(lane.verified))) return Checking{};
    checks.failed_logins().refused(address);
    Answer busy = detail_answer(429, "Too many password checks waiting from this address; try again shortly");
    busy.extra_headers = "\r\nRetry-After: " + std::to_string(PasswordChecks::kRetryAfterSeconds);
    return busy;
}

}  // namespace nimbrel::http
