// The web configuration file: what it sets, and one clear line naming the file
// and the field for each setting that cannot be used, from the real binary too.
#include "app/web_config.hpp"
#include "http/access.hpp"

#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/tls_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/credentials.hpp"
#include "tests/support/floors.hpp"

namespace fs = std::filesystem;

namespace {

// A bcrypt hash, 60 characters long, with the prefix $2y$ and cost 10. Besides being a valid entry
// for a user, it is cut to 40 characters further down to make an entry with a good prefix and a
// wrong length.
constexpr const char* kHash = "$2y$10$8WjQ4ayM7.FJZlJ6M90ynuperIGL0ZsP7uBJVFX1BnGp/KDGIJdY6";  // "secret"

// The tests share one folder path but not its contents: GoogleTest builds a new fixture object for
// each test, SetUp creates the folder and TearDown deletes it with whatever the test wrote.
class WebConfigFile : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    // Returns the full path, which the messages of the failures are later matched against. The
    // stream is a temporary, so the file is flushed and closed before the path is returned, and
    // writing the same name again replaces the old text.
    std::string write(const std::string& text, const std::string& name = "web.yml") {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    // The field named by the failure of reading `text`; "" when it reads.
    std::string failing_field(const std::string& text) {
        // Only ConfigError is turned into text; an exception of another type leaves this function
        // and fails the test.
        try {
            read_web_config(write(text));
        } catch (const ConfigError& e) {
            // The separator marks where the field ends, so an expected "tls_server_config" cannot
            // match a failure in "tls_server_config.key_file". It also keeps a failure without a
            // field, which starts with " | ", apart from the "" of a file that reads.
            return e.field + " | " + e.what();
        }
        return "";
    }
    // The process id keeps two test runs at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("web-config-test-" + std::to_string(::getpid()));
};

}  // namespace

TEST_F(WebConfigFile, reads_every_setting_with_paths_from_the_files_folder) {
    auto config = read_web_config(write(std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /etc/keys/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: true
  headers:
    X-Content-Type-Options: nosniff
  cors_origins: ["https://dash.example"]
  allowed_hosts: [nas.local]
basic_auth_users:
  alice: )") + kHash + "\n"));
    ASSERT_TRUE(config.tls);
    // A relative path is joined to the folder of the configuration file, so server.crt becomes
    // dir/server.crt, while the absolute /etc/keys/server.key below stays as written.
    EXPECT_EQ(config.tls->certificate, (dir / "server.crt").string());
    EXPECT_EQ(config.tls->key, "/etc/keys/server.key");
    EXPECT_EQ(config.tls->client_ca, (dir / "ca.crt").string());
    EXPECT_EQ(config.tls->client_auth, ClientAuth::require_and_verify_client_cert);
    // 0x0304 is the protocol number of TLS 1.3 and 0x0303 that of TLS 1.2.
    EXPECT_EQ(config.tls->lowest_version, 0x0304);
    EXPECT_EQ(config.tls->ciphers, std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"});
    // The file's name CurveP256 comes out as P-256, X25519 keeps its name, and the order of the
    // list is kept.
    EXPECT_EQ(config.tls->groups, (std::vector<std::string>{"X25519", "P-256"}));
    EXPECT_FALSE(config.tls->server_order);
    EXPECT_EQ(config.access.extra_headers.size(), 1u);
    EXPECT_EQ(*config.access.origins, std::vector<std::string>{"https://dash.example"});
    EXPECT_EQ(*config.access.hosts, std::vector<std::string>{"nas.local"});
    // An assertion that stops the test, because the next line indexes the first user.
    ASSERT_EQ(config.access.users.size(), 1u);
    EXPECT_EQ(config.access.users[0].second, kHash);

    // Empty, or TLS without certificate and key: nothing is on.
    for (const char* text : {"", "tls_server_config:\n", "tls_server_config:\n  min_version: TLS13\n"}) {
        auto none = read_web_config(write(text));
        EXPECT_FALSE(none.tls) << text;
        EXPECT_FALSE(none.access.origins) << text;
        EXPECT_TRUE(none.access.users.empty()) << text;
    }
    // Neither a nor b exists, yet the file reads: reading the configuration does not open the
    // certificate or the key. A missing certificate shows up when the binary starts, as tested
    // further down.
    auto defaults = read_web_config(write("tls_server_config:\n  cert_file: a\n  key_file: b\n"));
    ASSERT_TRUE(defaults.tls);
    EXPECT_EQ(defaults.tls->lowest_version, 0x0303);
    EXPECT_EQ(defaults.tls->highest_version, 0x0304);
    EXPECT_EQ(defaults.tls->client_auth, ClientAuth::no_client_cert);
}

TEST_F(WebConfigFile, names_the_field_of_each_setting_that_cannot_be_used) {
    // An empty field stands for a failure of the document as a whole: text that is not YAML, or a
    // top level that is a list. A setting with a wrong name is reported under the name as written,
    // and a lowest version above the highest is blamed on min_version.
    struct Case {
        const char* text;
        const char* field;
    } cases[] = {
        {"tls_server_config: [\n", ""},
        {"- a list\n", ""},
        {"tls_server_confg:\n  cert_file: a\n", "tls_server_confg"},
        {"tls_server_config:\n  cert_file: a\n", "tls_server_config.key_file"},
        {"tls_server_config:\n  key_file: a\n", "tls_server_config.cert_file"},
        {"tls_server_config:\n  cert_file: [a]\n  key_file: b\n", "tls_server_config.cert_file"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Sometimes\n",
         "tls_server_config.client_auth_type"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n", "tls_server_config.min_version"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  max_version: SSL3\n", "tls_server_config.max_version"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n  max_version: TLS12\n",
         "tls_server_config.min_version"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: TLS_AES_128\n",
         "tls_server_config.cipher_suites"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  curve_preferences: [P-256]\n",
         "tls_server_config.curve_preferences"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  prefer_server_cipher_suites: perhaps\n",
         "tls_server_config.prefer_server_cipher_suites"},
        {"tls_server_config:\n  cert: inline\n", "tls_server_config.cert"},
        {"http_server_config:\n  headers: [a]\n", "http_server_config.headers"},
        {"http_server_config:\n  cors_origins: https://a.example\n", "http_server_config.cors_origins"},
        {"http_server_config:\n  allowed_hosts: {a: b}\n", "http_server_config.allowed_hosts"},
        {"http_server_config:\n  http2: sometimes\n", "http_server_config.http2"},
        {"http_server_config:\n  gzip: true\n", "http_server_config.gzip"},
        {"basic_auth_users:\n  alice:\n", "basic_auth_users.alice"},
        {"basic_auth_users: [alice]\n", "basic_auth_users"},
    };
    for (const auto& c : cases) {
        auto failure = failing_field(c.text);
        EXPECT_TRUE(failure.starts_with(std::string(c.field) + " | ")) << c.text << " -> " << failure;
    }
    EXPECT_TRUE(failing_field("tls_server_config: [\n").find("not valid YAML: line 2") != std::string::npos);
}

TEST_F(WebConfigFile, the_access_settings_are_checked_where_they_are_used) {
    // These settings are built directly, without a file, because the checks are made by the
    // constructor of AccessPolicy. Each case names just the members it needs; in the "*" case the
    // failure is about an origin list combined with users, so both are set.
    struct Case {
        AccessSettings access;
        const char* field;
    } cases[] = {
        {{.users = {{"alice", "secret"}}}, "basic_auth_users.alice"},
        {{.users = {{"alice", "$1$abcdefgh$0123456789012345678901"}}}, "basic_auth_users.alice"},
        {{.users = {{"alice", std::string(kHash).substr(0, 40)}}}, "basic_auth_users.alice"},
        {{.extra_headers = {{"Server", "x"}}}, "http_server_config.headers.Server"},
        {{.extra_headers = {{"X-Frame-Options", "allow-from x"}}}, "http_server_config.headers.X-Frame-Options"},
        {{.extra_headers = {{"X-Content-Type-Options", "sniff"}}}, "http_server_config.headers.X-Content-Type-Options"},
        {{.origins = std::vector<std::string>{"dash.example"}}, "http_server_config.cors_origins"},
        {{.origins = std::vector<std::string>{"https://dash.example/path"}}, "http_server_config.cors_origins"},
        {{.origins = std::vector<std::string>{"*"}, .users = {{"alice", kHash}}},
         "http_server_config.cors_origins"},
        {{.hosts = std::vector<std::string>{"nas.local:8889"}}, "http_server_config.allowed_hosts"},
    };
    for (const auto& c : cases) {
        try {
            // The policy is built for its exception alone; reaching the next line means the bad
            // setting was accepted.
            AccessPolicy policy(c.access);
            ADD_FAILURE() << c.field << " was taken";
        } catch (const SettingError& e) {
            // The exception of the access code is translated to the field name used in the
            // configuration file before it is compared.
            EXPECT_EQ(config_error_of(e).field, c.field) << e.what();
        }
    }
}

TEST_F(WebConfigFile, the_binary_stops_with_status_1_and_one_line_naming_file_and_field) {
    TestCertificates certs;
    // Without the certificates the cases below would fail for reasons of their own, so the test
    // stops here and shows why they could not be made.
    ASSERT_EQ(certs.failure(), "");
    const std::string cert = certs.path("server.crt"), key = certs.path("server.key"), ca = certs.path("ca.crt");
    // The expected text is matched as a part of the error line, so a case may stop early: the one
    // that gives a key as the certificate fixes the field but not the words after it.
    struct Case {
        std::string text;
        std::string says;
    } cases[] = {
        {"tls_server_config:\n  cert_file: missing.crt\n  key_file: " + key + "\n",
         "tls_server_config.cert_file: cannot read " + (dir / "missing.crt").string() + ": No such file or directory"},
        {"tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + certs.path("client.key") + "\n",
         "tls_server_config.key_file: does not belong to the certificate of cert_file"},
        {"tls_server_config:\n  cert_file: " + key + "\n  key_file: " + key + "\n", "tls_server_config.cert_file: "},
        {"tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key +
             "\n  client_auth_type: RequireAndVerifyClientCert\n",
         "tls_server_config.client_ca_file: needed to verify client certificates"},
        {"tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n  client_ca_file: " + ca + "\n",
         "tls_server_config.client_ca_file: given, but client_auth_type is NoClientCert"},
        {"tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n  cipher_suites: [TLS_NONE]\n",
         "tls_server_config.cipher_suites: unknown cipher suite TLS_NONE"},
        {"basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice: not a bcrypt hash"},
        {"basic_auth_users:\n  alice: [", "not valid YAML"},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text);
        // Port 0 lets the system pick a free port, so a service already running on this machine
        // cannot cause the failure.
        auto result = run_service({"--port", "0", "--web.config.file", path}, 10000);
        EXPECT_EQ(result.status, 1) << c.text << result.err;
        // One newline in the whole error output means one line, with no second message or trace
        // after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find("ERROR - Web configuration file " + path + ": " + c.says), std::string::npos)
            << result.err;
    }
    // Here the option and its value are joined by an equals sign, while the cases above pass them
    // as two arguments.
    auto missing = run_service({"--web.config.file=" + (dir / "none.yml").string()}, 10000);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find((dir / "none.yml").string() + ": cannot read: No such file or directory"),
              std::string::npos)
        << missing.err;
}

TEST_F(WebConfigFile, the_binary_serves_https_with_the_file_and_help_stays_as_it_was) {
    TestCertificates certs;
    ASSERT_EQ(certs.failure(), "");
    const std::string path = write("tls_server_config:\n  cert_file: " + certs.path("server.crt") +
                                   "\n  key_file: " + certs.path("server.key") + "\n");
    // The option is shortened to --web.c on purpose: the service must take it as
    // --web.config.file, or the https line awaited below never comes.
    ServiceProcess service({"--port", "0", "--web.c", path});
    auto line = service.wait_for_line("Listening on https://0.0.0.0:");
    ASSERT_NE(line, "") << service.err();
    // The client is given the test's own authority, which signed the server certificate.
    auto answer = https_get(static_cast<std::uint16_t>(listening_port(line)), "/api/uptime", "",
                            {.ca_file = certs.path("ca.crt")});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(service.stop(SIGTERM), 0);

    auto help = run_service({"--help"});
    EXPECT_EQ(help.out.find("web.config"), std::string::npos);
    // An option without its value ends with status 2, unlike the status 1 of a configuration file
    // that cannot be used.
    EXPECT_EQ(run_service({"--web.config.file"}).status, 2);
}

namespace {

// The search resumes one character after each find, so overlapping matches count too: "aa" occurs
// twice in "aaa". The callers pass long log lines, where this makes no difference.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// The running binary follows its files: a renewed certificate, users added,
// changed and removed; a broken file or a key of another certificate keeps
// what was in force, said once.
TEST_F(WebConfigFile, the_running_binary_follows_a_renewal_and_changed_users_and_keeps_the_last_good_files) {
    TestCertificates certs;
    ASSERT_EQ(certs.failure(), "");
    // Kept apart from the users so that later files can repeat the same TLS section and change the
    // users alone.
    const std::string tls = "tls_server_config:\n  cert_file: " + certs.path("server.crt") +
                            "\n  key_file: " + certs.path("server.key") + "\n";
    auto users = [](const std::vector<std::pair<std::string, std::string>>& list) {
        std::string text = "basic_auth_users:\n";
        for (const auto& [user, password] : list) text += "  " + user + ": " + bcrypt(password) + "\n";
        return text;
    };
    // Written beside and renamed over, as editors and certificate clients do.
    auto replace = [&](const std::string& text) {
        // The rename stays within one folder and so replaces the file in one step; the service
        // sees the old text or the new one, never a part of it.
        write(text, "web.yml.new");
        fs::rename(dir / "web.yml.new", dir / "web.yml");
    };
    const std::string path = write(tls + users({{"alice", "secret"}}));
    ServiceProcess service({"--port", "0", "--web.config.file", path});
    auto line = service.wait_for_line("Listening on https://0.0.0.0:");
    ASSERT_NE(line, "") << service.err();
    const auto port = static_cast<std::uint16_t>(listening_port(line));
    const TlsClientOptions trusted{.ca_file = certs.path("ca.crt")};
    auto status_as = [&](const std::string& user_password) {
        return https_get(port, "/api/uptime", basic_authorization(user_password), trusted).status;
    };
    // The request is empty because the serial of the certificate shown in the handshake is all
    // that is wanted.
    auto serial = [&] { return tls_exchange(port, "", trusted).serial; };
    // Connections until the files' next check has been made (at most once a second).
    auto after_check = [&](auto&& seen) {
        // Five seconds leave room for several checks at one a second. The condition itself has to
        // connect, since a check comes with a connection, and it is tried once more after the
        // deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!seen() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return seen();
    };
    // Connections until the log has `text` (the check comes with a connection).
    auto until_logged = [&](const std::string& text, auto&& connect) {
        for (int i = 0; i < 25; ++i) {
            // The log is looked at before connecting, so a line that is already there needs no
            // further connection.
            if (service.err().find(text) != std::string::npos) return true;
            connect();
            service.wait_for_line(text, 200);
        }
        return service.err().find(text) != std::string::npos;
    };
    EXPECT_EQ(status_as("alice:secret"), 200);
    const std::string first_serial = serial();
    ASSERT_NE(first_serial, "");

    // Renewed: the same name and key, a new serial, renamed over the old file.
    auto renewed = run_program("openssl", {"x509", "-req", "-in", certs.path("server.csr"), "-CA", certs.path("ca.crt"),
                                           "-CAkey", certs.path("ca.key"), "-set_serial", "0x4E1AB2", "-out",
                                           certs.path("renewed.crt"), "-days", "2", "-extfile",
                                           certs.path("server.ext")});
    ASSERT_EQ(renewed.status, 0) << renewed.err;
    const auto renewal_start = std::chrono::steady_clock::now();
    fs::rename(certs.path("renewed.crt"), certs.path("server.crt"));
    // The serial is compared as hexadecimal digits without the 0x given to openssl.
    EXPECT_TRUE(after_check([&] { return serial() == "4E1AB2"; })) << "still " << serial();
    std::cout << "A renewal (serial " << first_serial << " -> 4E1AB2) served after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - renewal_start).count() << " s\n";
    EXPECT_EQ(status_as("alice:secret"), 200);

    // A user added, a password changed, then a user removed.
    replace(tls + users({{"alice", "n3w"}, {"bob", "hunter2"}}));
    // Waiting for bob is enough: alice's new password came in the same file, so the two checks
    // after this one need no wait of their own.
    EXPECT_TRUE(after_check([&] { return status_as("bob:hunter2") == 200; }));
    EXPECT_EQ(status_as("alice:n3w"), 200);
    EXPECT_EQ(status_as("alice:secret"), 401);
    replace(tls + users({{"bob", "hunter2"}}));
    // A removal shows as the change from 200 to 401 for a password that worked a moment ago.
    EXPECT_TRUE(after_check([&] { return status_as("alice:n3w") == 401; }));
    EXPECT_EQ(status_as("bob:hunter2"), 200);

    // Broken (half written): bob stays, the failure is logged once, with the start's words.
    replace(tls + "basic_auth_users:\n  bob: [");
    const std::string broken = "ERROR - Web configuration file " + path + ": not valid YAML";
    EXPECT_TRUE(until_logged(broken, [&] { status_as("bob:hunter2"); })) << service.err();
    // Fifteen rounds with pauses of 100 ms take at least 1.5 seconds, longer than the one second
    // between checks, so the broken file has had time to be met again while bob must still get in.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(status_as("bob:hunter2"), 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // No such line is expected; the wait gives late output time to arrive before the messages are
    // counted.
    service.wait_for_line("(nothing)", 200);
    EXPECT_EQ(count_of(service.err(), broken), 1u) << service.err();

    // A key of another certificate: the old pair stays, said once.
    replace("tls_server_config:\n  cert_file: " + certs.path("server.crt") + "\n  key_file: " +
            certs.path("client.key") + "\n" + users({{"bob", "hunter2"}}));
    const std::string mismatch =
        "ERROR - Web configuration file " + path + ": tls_server_config.key_file: does not belong to the certificate";
    EXPECT_TRUE(until_logged(mismatch, [&] { serial(); })) << service.err();
    for (int i = 0; i < 15; ++i) {
        // The serial must be that of the renewed certificate: the last good pair is kept, not the
        // one from the start.
        EXPECT_EQ(serial(), "4E1AB2");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status_as("bob:hunter2"), 200);
    service.wait_for_line("(nothing)", 200);
    EXPECT_EQ(count_of(service.err(), mismatch), 1u) << service.err();

    // Good again: read, and said so.
    replace(tls + users({{"carol", "pw"}}));
    EXPECT_TRUE(after_check([&] { return status_as("carol:pw") == 200; }));
    // Nothing needs to connect here, because carol's requests have already caused the file to be
    // read; the loop just waits for the log line.
    EXPECT_TRUE(until_logged("Web configuration file " + path + " read again", [] {}));
    EXPECT_EQ(service.stop(SIGTERM), 0);
}
