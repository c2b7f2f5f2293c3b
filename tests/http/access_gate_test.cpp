// The access gate without a socket: what it says of each request, in order.
#include "http/access_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/support/credentials.hpp"
#include "tests/support/floors.hpp"

namespace {

// "alice:secret", "alice:wrong", "bob:letmein" as Authorization headers.
constexpr std::string_view kAliceRight = "Basic YWxpY2U6c2VjcmV0";
constexpr std::string_view kAliceWrong = "Basic YWxpY2U6d3Jvbmc=";
// No test here configures bob as a user, so this pair stands for an unknown name.
constexpr std::string_view kBob = "Basic Ym9iOmxldG1laW4=";

// The route has no handler: the gate needs the router just to know which paths are served, and no
// test here calls a route.
Router test_router() {
    std::vector<Route> routes{{.path = "/api/ram", .name = "get_ram"}};
    return make_router(std::move(routes), ApiInfo{"Title", "Description", "1"});
}

// The status of an answer now, 0 for going on, -1 while checked.
int outcome(const Admission& admission) {
    // The answer's own status is returned, so an expected value such as 421 in a table can't be
    // mistaken for the two markers 0 and -1.
    if (auto* answer = std::get_if<Answer>(&admission)) return static_cast<int>(answer->status);
    return std::holds_alternative<GoOn>(admission) ? 0 : -1;
}

TEST(access_gate, answers_now_goes_on_or_checks_in_order) {
    AccessSettings config;
    config.hosts = std::vector<std::string>{"nas.example"};
    config.origins = std::vector<std::string>{"https://dash.example"};
    // Built before the users are added, so this policy has the Host and origin rules but asks for
    // no credentials. The one built two lines below has the same rules plus alice.
    AccessPolicy open(config);
    config.users = {{"alice", bcrypt("secret")}};
    AccessPolicy closed(config);
    const Router router = test_router();
    PasswordChecks checks(1);
    CredentialLane lane{&checks, [] { return std::string("127.0.0.9"); }};
    // The right pair of alice is remembered; her wrong one is known wrong.
    closed.basic_auth()->verify({"alice", "secret"});
    // Without these two calls the gate would have to start a check for the last two cases below,
    // and their outcome would be -1 instead of 0 and 401.
    closed.basic_auth()->verify({"alice", "wrong"});

    struct Case {
        const char* what;
        // A reference, so both policies must outlive the table.
        const AccessPolicy& access;
        GateRequest request;
        int expected;
    };
    // The request fields are method, target, host, origin, requested method and authorization;
    // those left out are empty. An empty host passes even though a host list is set, which lets
    // the later cases leave it out. When two rules apply, the order shows: 421 wins over 401, and
    // a preflight gets its 204 without credentials.
    const Case cases[] = {
        {"an allowed host", open, {"GET", "/api/ram", "nas.example:8889"}, 0},
        {"an IP literal", open, {"GET", "/api/ram", "192.0.2.1"}, 0},
        {"a host not allowed", open, {"GET", "/api/ram", "evil.example"}, 421},
        {"the host before the credentials", closed, {"GET", "/api/ram", "evil.example", "", "", ""}, 421},
        {"a preflight from an allowed origin", open, {"OPTIONS", "/api/ram", "nas.example", "https://dash.example", "GET"}, 204},
        {"a preflight without credentials", closed, {"OPTIONS", "/api/ram", "", "https://dash.example", "GET"}, 204},
        {"a preflight from another origin", open, {"OPTIONS", "/api/ram", "", "https://evil.example", "GET"}, 403},
        {"a preflight for a path not served", open, {"OPTIONS", "/api/none", "", "https://dash.example", "GET"}, 0},
        {"a preflight for the docs", open, {"OPTIONS", "/openapi.json", "", "https://dash.example", "GET"}, 204},
        {"an OPTIONS that is no preflight", open, {"OPTIONS", "/api/ram", "", "https://dash.example", ""}, 0},
        {"a GET that names a method", open, {"GET", "/api/ram", "", "https://dash.example", "GET"}, 0},
        {"no credentials", closed, {"GET", "/api/ram"}, 401},
        {"malformed credentials", closed, {"GET", "/api/ram", "", "", "", "Basic !!!"}, 401},
        {"a pair remembered right", closed, {"GET", "/api/ram", "", "", "", kAliceRight}, 0},
        {"a pair known wrong", closed, {"GET", "/api/ram", "", "", "", kAliceWrong}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool called = false;
        // Set anew for each case, because it refers to that round's flag.
        lane.verified = [&](bool) { called = true; };
        EXPECT_EQ(outcome(admit(c.access, router, c.request, lane)), c.expected);
        // A request settled at once must not also report a verdict through the callback.
        EXPECT_FALSE(called);
    }
    // Stopped while the policies and the lane that its checks work with still exist.
    checks.stop();
}

TEST(access_gate, a_pair_not_yet_remembered_goes_on_once_verified) {
    AccessSettings config;
    config.users = {{"alice", bcrypt("secret")}};
    AccessPolicy access(config);
    const Router router = test_router();
    PasswordChecks checks(1);
    // Counts how often the gate asks for the client's address, which it should do just when a
    // password is checked or a failure is counted.
    int peer_asked = 0;
    CredentialLane lane{&checks, [&] {
                            ++peer_asked;
                            return std::string("127.0.0.9");
                        }};
    for (auto [authorization, right] : {std::pair{kAliceRight, true}, std::pair{kBob, false}}) {
        std::promise<bool> verdict;
        lane.verified = [&](bool verified) { verdict.set_value(verified); };
        EXPECT_EQ(outcome(admit(access, router, {"GET", "/api/ram", "", "", "", authorization}, lane)), -1);
        // Blocks until the check has called back. The promise lives for one round and is captured
        // by reference, so leaving the round earlier would let the callback write to a dead
        // object. It also makes sure the verdict is in before the next request.
        EXPECT_EQ(verdict.get_future().get(), right);
    }
    EXPECT_EQ(peer_asked, 2);
    // Now remembered, either way: no check, no address asked.
    lane.verified = [](bool) { ADD_FAILURE() << "checked again"; };
    EXPECT_EQ(outcome(admit(access, router, {"GET", "/api/ram", "", "", "", kAliceRight}, lane)), 0);
    EXPECT_EQ(outcome(admit(access, router, {"GET", "/api/ram", "", "", "", kBob}, lane)), 401);
    // Two from the loop, none for alice's remembered pair and one for bob's known wrong pair make
    // 3.
    EXPECT_EQ(peer_asked, 3);  // the wrong pair is counted against its address
    checks.stop();
}

}  // namespace
