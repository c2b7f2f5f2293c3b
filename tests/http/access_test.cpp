// Who may read: basic authentication, the Host check, CORS and the extra
// headers over the real server on loopback, and TLS with its versions and
// client certificates.
#include "app/web_config.hpp"
#include "http/access.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tls_client.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>

#include "tests/support/credentials.hpp"
#include "tests/support/floors.hpp"

namespace {

// One request with the given header lines, over a new connection.
HttpResult get(std::uint16_t port, const std::string& target, const std::string& headers,
               const std::string& method = "GET", const std::string& host = "127.0.0.1") {
    // The extra headers must be empty or whole lines ending in CRLF, since the Connection line is
    // appended right behind them. "Connection: close" makes the server end the connection, so the
    // exchange has a definite end.
    return parse_answer(raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                                               "Connection: close\r\n\r\n"));
}

// The settings as a web configuration file says them.
AccessSettings full_policy() {
    return read_web_config_text("basic_auth_users:\n"
                                "  alice: '" + bcrypt("secret") + "'\n"
                                "  bob: '" + bcrypt("hunter2", 5, "$2b$") + "'\n"
                                "http_server_config:\n"
                                "  cors_origins: [https://dash.example]\n"
                                "  allowed_hosts: [nas.local]\n"
                                "  headers:\n"
                                "    X-Frame-Options: deny\n"
                                "    content-security-policy: \"default-src 'self'\"\n",
                                "/")
        .access;
}

}  // namespace

// One server takes all the requests, so what an earlier case left remembered is there for the
// later ones. The loop at the end shows that authentication comes before routing: even a path that
// serves nothing answers 401, not 404.
TEST(basic_auth, answers_401_unless_the_credentials_are_right) {
    TestServer server(make_routes(proc_fixture("normal")), {.access = full_policy()});
    // In the last case substr(21) cuts off "Authorization: Basic " (15 + 6 characters) and keeps
    // the encoded pair with its line end, so the spelling of the scheme is the one difference from
    // the right case.
    struct Case {
        const char* name;
        std::string headers;
        int status;
    } cases[] = {
        {"none", "", 401},
        {"wrong password", basic_authorization("alice:wrong"), 401},
        {"unknown user", basic_authorization("mallory:secret"), 401},
        {"another user's password", basic_authorization("bob:secret"), 401},
        {"not basic", "Authorization: Bearer abc\r\n", 401},
        {"not base64", "Authorization: Basic !!!!\r\n", 401},
        {"no colon", basic_authorization("alice"), 401},
        {"right", basic_authorization("alice:secret"), 200},
        {"right again, remembered", basic_authorization("alice:secret"), 200},
        {"the other user", basic_authorization("bob:hunter2"), 200},
        {"scheme in capitals", "Authorization: BASIC " + basic_authorization("alice:secret").substr(21), 200},
    };
    // The order matters: "right again" tests the remembered pair because "right" was verified just
    // before it.
    for (const auto& c : cases) {
        auto answer = get(server.port(), "/api/ram", c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(answer.headers["www-authenticate"], "Basic realm=\"nimbrel-stats-api\", charset=\"UTF-8\"")
                << c.name;
            // An unknown user, a wrong password and a malformed header get the same challenge and
            // the same body, so the answer doesn't tell which user names exist.
            EXPECT_EQ(answer.body, R"({"detail":"Not authenticated"})") << c.name;
        }
    }
    // Every path needs them, the description and the metrics too.
    for (const char* path : {"/metrics", "/openapi.json", "/docs", "/nowhere"})
        EXPECT_EQ(get(server.port(), path, "").status, 401) << path;
}

TEST(basic_auth, a_failure_is_logged_with_the_user_and_never_the_password) {
    TestServer server(make_routes(proc_fixture("normal")), {.access = full_policy()});
    LogCapture log;
    // The password is a string that occurs nowhere else in the test, so finding it in the log
    // could mean just one thing.
    EXPECT_EQ(get(server.port(), "/api/ram", basic_authorization("alice:Sup3rSecr3t")).status, 401);
    auto text = log.text();
    EXPECT_NE(text.find("Basic authentication failed for user \"alice\" from 127.0.0.1"), std::string::npos) << text;
    // The whole captured text is searched, not just the line about the failure.
    EXPECT_EQ(text.find("Sup3rSecr3t"), std::string::npos) << text;
}

TEST(basic_auth, remembers_verified_pairs_up_to_its_bound_and_forgets_the_oldest) {
    std::vector<std::pair<std::string, std::string>> users;
    // One hash serves all the users, because bcrypt is slow by design and making one for each user
    // would add up.
    const std::string hash = bcrypt("pw");
    // The loop runs to the bound inclusive, which makes one user more than can be remembered:
    // user0 up to user<kRememberedPairs>.
    for (std::size_t i = 0; i <= BasicAuth::kRememberedPairs; ++i) users.emplace_back("user" + std::to_string(i), hash);
    BasicAuth auth(users);
    const Credentials first{"user0", "pw"};
    // Asking whether a pair is remembered checks no password: the right pair gives false until
    // verify has accepted it once.
    EXPECT_FALSE(auth.remembered(first));
    EXPECT_FALSE(auth.verify({"user0", "wrong"}));
    // A failed check leaves no trace that could later count as a success.
    EXPECT_FALSE(auth.remembered({"user0", "wrong"}));
    EXPECT_TRUE(auth.verify(first));
    EXPECT_TRUE(auth.remembered(first));
    // Name and password must both match: neither another password for user0 nor the same password
    // for user1 is covered by what was remembered.
    EXPECT_FALSE(auth.remembered({"user0", "pw2"}));
    EXPECT_FALSE(auth.remembered({"user1", "pw"}));
    // Adds as many pairs as the bound allows. Together with user0 that is one too many, so the
    // last one pushes out user0, the oldest, and user1 stays.
    for (std::size_t i = 1; i <= BasicAuth::kRememberedPairs; ++i) EXPECT_TRUE(auth.verify({users[i].first, "pw"}));
    EXPECT_FALSE(auth.remembered(first));
    EXPECT_TRUE(auth.remembered({"user1", "pw"}));
    // The length 4 keeps the NUL byte and the "x" behind it in the string. A check that passed the
    // password on as a C string would stop at the NUL, see "pw" and accept it.
    EXPECT_FALSE(auth.verify({"user0", std::string("pw\0x", 4)}));
}

TEST(basic_auth, parses_the_header_as_browsers_and_clients_send_it) {
    auto parsed = parse_basic_authorization("Basic YWxpY2U6c2VjcmV0");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->user, "alice");
    EXPECT_EQ(parsed->password, "secret");
    parsed = parse_basic_authorization("basic YTpiOmM=");  // a colon in the password
    ASSERT_TRUE(parsed);
    // The split is at the first colon: "a:b:c" gives user "a" and password "b:c". A user name
    // therefore can't contain a colon, while a password can.
    EXPECT_EQ(parsed->user, "a");
    EXPECT_EQ(parsed->password, "b:c");
    // Besides the empty forms these are a length that makes no whole base64 group (7 characters),
    // another scheme with an otherwise good pair, and the good pair with a "=" it doesn't need.
    for (const char* bad : {"", "Basic", "Basic ", "Basic YWxpY2U", "Digest YWxpY2U6c2VjcmV0", "Basic YWxpY2U6c2VjcmV0="})
        EXPECT_FALSE(parse_basic_authorization(bad)) << bad;
}

TEST(host_check, answers_421_for_a_name_not_allowed_and_takes_ip_literals_and_localhost) {
    // The second name is written with capitals and a final dot and must still match
    // "stats.example", so the configured names are normalized as well as the ones in requests.
    const AccessSettings access =
        read_web_config_text("http_server_config:\n  allowed_hosts: [nas.local, Stats.Example.]\n", "/").access;
    TestServer server(make_routes(proc_fixture("normal")), {.access = access});
    struct Case {
        const char* host;
        int status;
    } cases[] = {
        {"nas.local", 200},     {"nas.local:8889", 200}, {"NAS.LOCAL.", 200},      {"stats.example", 200},
        {"127.0.0.1:8889", 200}, {"192.168.1.20", 200},  {"[::1]:8889", 200},      {"localhost:8889", 200},
        {"evil.example", 421},  {"nas.local.evil.example", 421}, {"127.0.0.1.nip.io", 421},
    };
    // The port, the letter case and a final dot don't count, but the rest is compared as a whole.
    // "nas.local.evil.example" merely begins with an allowed name and "127.0.0.1.nip.io" merely
    // begins with an address, so both get 421.
    for (const auto& c : cases) {
        auto answer = get(server.port(), "/api/ram", "", "GET", c.host);
        EXPECT_EQ(answer.status, c.status) << c.host;
        // The refusal names the setting to change, since a user who reaches the server by a new
        // name sees nothing but this answer.
        if (c.status == 421)
            EXPECT_NE(answer.body.find("add it to http_server_config.allowed_hosts"), std::string::npos) << answer.body;
    }
}

// The policy has users, but the preflights here carry no credentials, as browsers send none with
// them. The last check is the counterpart: for a path that serves nothing the OPTIONS request goes
// on to authentication and gets 401 instead of 204.
TEST(cors, names_an_allowed_origin_back_and_answers_its_preflight_before_authentication) {
    TestServer server(make_routes(proc_fixture("normal")), {.access = full_policy()});
    const std::string preflight = "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: authorization\r\n";

    auto allowed = get(server.port(), "/api/ram", "Origin: https://dash.example\r\n" + preflight, "OPTIONS");
    EXPECT_EQ(allowed.status, 204);
    EXPECT_EQ(allowed.headers["access-control-allow-origin"], "https://dash.example");
    EXPECT_EQ(allowed.headers["access-control-allow-methods"], "GET");
    // Without this header a browser would not let a page send its credentials in an Authorization
    // header to another origin.
    EXPECT_EQ(allowed.headers["access-control-allow-headers"], "Authorization");
    // Browsers accept this together with a named origin but not with "*", which is why the origin
    // has to be named back.
    EXPECT_EQ(allowed.headers["access-control-allow-credentials"], "true");
    EXPECT_EQ(allowed.headers["vary"], "Origin");
    // HTTP forbids a Content-Length on a 204 answer.
    EXPECT_EQ(allowed.headers.count("content-length"), 0u);

    auto refused = get(server.port(), "/api/ram", "Origin: https://evil.example\r\n" + preflight, "OPTIONS");
    EXPECT_EQ(refused.status, 403);
    // The missing header is what makes the browser block the request; the body is for whoever
    // looks up the reason.
    EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u);
    EXPECT_NE(refused.body.find("http_server_config.cors_origins"), std::string::npos) << refused.body;

    // The GET itself: the origin named back only when allowed; never "*".
    auto read = get(server.port(), "/api/ram", "Origin: https://dash.example\r\n" + basic_authorization("alice:secret"));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.headers["access-control-allow-origin"], "https://dash.example");
    auto other = get(server.port(), "/api/ram", "Origin: https://evil.example\r\n" + basic_authorization("alice:secret"));
    // An origin that is not allowed still gets its data with the right credentials. It is the
    // browser that keeps the answer from the page, because no allowed origin is named.
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
    // Needed on this answer too: a cache could otherwise store it without the origin header and
    // hand it to the allowed origin, whose page would then fail.
    EXPECT_EQ(other.headers["vary"], "Origin");
    // A preflight of a path that serves nothing is no preflight.
    EXPECT_EQ(get(server.port(), "/nowhere", "Origin: https://dash.example\r\n" + preflight, "OPTIONS").status, 401);
}

TEST(headers, the_configured_ones_are_on_every_answer_and_none_without_a_file) {
    TestServer server(make_routes(proc_fixture("normal")), {.access = full_policy()});
    // One answer is a 200 and the other a 401, so the headers are shown to be on refusals as well
    // as on data.
    for (auto answer : {get(server.port(), "/api/ram", basic_authorization("alice:secret")), get(server.port(), "/api/ram", "")}) {
        EXPECT_EQ(answer.headers["x-frame-options"], "deny");
        EXPECT_EQ(answer.headers["content-security-policy"], "default-src 'self'");
    }
    TestServer plain(make_routes(proc_fixture("normal")));
    // An Origin is sent on purpose: with no access settings even that brings out neither a CORS
    // header nor Vary.
    auto answer = get(plain.port(), "/api/ram", "Origin: https://dash.example\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.count("x-frame-options"), 0u);
    EXPECT_EQ(answer.headers.count("vary"), 0u);
    EXPECT_EQ(answer.headers.count("access-control-allow-origin"), 0u);
}

// Gives each test its own certificates, the server settings that use them and a client that trusts
// their CA. The tests change copies of these settings, so nothing carries over from one to
// another.
class Tls : public ::testing::Test {
protected:
    TlsSettings tls() const {
        return {.certificate = certs.path("server.crt"), .key = certs.path("server.key")};
    }
    TlsClientOptions trusting() const { return {.ca_file = certs.path("ca.crt")}; }
    // A fatal failure here keeps the test body from running, so certificates that could not be
    // made show up as that and not as a failed handshake.
    void SetUp() override { ASSERT_EQ(certs.failure(), ""); }
    // Constructed with the fixture, hence ready before SetUp looks at it.
    TestCertificates certs;
};

TEST_F(Tls, takes_tls_1_2_and_1_3_and_refuses_1_1_even_from_a_client_that_offers_it) {
    TestServer server(make_routes(proc_fixture("normal")), {.tls = tls()});
    struct Case {
        // Doubles as the protocol name the exchange reports, so it must be spelled as OpenSSL
        // spells it.
        const char* name;
        int version;
        const char* cipher_list;
        bool accepted;
    } cases[] = {
        {"TLSv1.3", TLS1_3_VERSION, "", true},
        {"TLSv1.2", TLS1_2_VERSION, "", true},
        // OpenSSL offers TLS 1.1 only below its default security level.
        {"TLSv1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
    };
    for (const auto& c : cases) {
        auto options = trusting();
        // Pinning both ends leaves the client a single version to offer. With just a maximum, a
        // handshake could succeed at a lower version and the case would prove nothing.
        options.min_version = options.max_version = c.version;
        options.cipher_list = c.cipher_list;
        auto exchange = tls_exchange(server.port(), "GET /api/ram HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                     options);
        EXPECT_EQ(exchange.handshake, c.accepted) << c.name << ": " << exchange.error;
        if (c.accepted) {
            EXPECT_EQ(exchange.protocol, c.name);
            EXPECT_EQ(parse_answer(exchange.received).status, 200) << c.name;
        } else {
            // The server's refusal; a client that offered nothing would fail with "no protocols available".
            EXPECT_NE(exchange.error.find("alert protocol version"), std::string::npos) << exchange.error;
        }
    }
}

TEST_F(Tls, a_required_client_certificate_that_is_missing_gets_no_answer) {
    auto config = tls();
    config.client_auth = ClientAuth::require_and_verify_client_cert;
    config.client_ca = certs.path("ca.crt");
    TestServer server(make_routes(proc_fixture("normal")), {.tls = config});
    // Status 0 stands for no answer. The test looks at that and not at the handshake, because in
    // TLS 1.3 a client can finish its side before the server has refused the missing certificate.
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", trusting()).status, 0);
    auto with_cert = trusting();
    with_cert.cert_file = certs.path("client.crt");
    with_cert.key_file = certs.path("client.key");
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", with_cert).status, 200);
    // A certificate the CA did not sign is refused too.
    auto foreign = trusting();
    foreign.cert_file = certs.path("ca.crt");
    foreign.key_file = certs.path("ca.key");
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", foreign).status, 0);
}

TEST_F(Tls, serves_with_basic_auth_the_same_answers_as_plain_http) {
    TestServer server(make_routes(proc_fixture("normal")), {.tls = tls(), .access = full_policy()});
    TestServer plain(make_routes(proc_fixture("normal")));
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", trusting()).status, 401);
    auto answer = https_get(server.port(), "/api/loadavg", basic_authorization("alice:secret"), trusting());
    EXPECT_EQ(answer.status, 200);
    // Both servers read the same fixture, so the bodies can be compared directly; TLS and
    // authentication must not change a byte of them.
    EXPECT_EQ(answer.body, http_get(plain.port(), "/api/loadavg").body);
    // Plain HTTP to a TLS port gets no answer.
    EXPECT_EQ(http_get(server.port(), "/api/ram").status, 0);
}

TEST_F(Tls, only_the_configured_tls_1_2_cipher_suites_are_taken) {
    auto config = tls();
    // The configuration uses the IANA name of the suite, the client below the OpenSSL name of the
    // same one: ECDHE-ECDSA-AES128-GCM-SHA256.
    config.ciphers = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"};
    TestServer server(make_routes(proc_fixture("normal")), {.tls = config});
    auto options = trusting();
    // TLS 1.3 has its own suites, which this cipher list doesn't govern. Without the cap both
    // sides would agree on 1.3 and the refusal expected next would not happen.
    options.max_version = TLS1_2_VERSION;
    options.cipher_list = "ECDHE-ECDSA-AES256-GCM-SHA384";
    // The client offers just the AES-256 suite, so the two sides have none in common and no answer
    // comes.
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", options).status, 0);
    options.cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256";
    EXPECT_EQ(https_get(server.port(), "/api/ram", "", options).status, 200);
}
