// A real Prometheus scraping the real service every second with the alert
// rules loaded: its queries give the JSON routes' figures in bytes, the rules
// load, and every query of the dashboard's panels returns data.
#include "tests/support/fake_engine.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tls_client.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/credentials.hpp"
#include "tests/support/floors.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A port that was free a moment ago, for a program that takes no port 0.
std::uint16_t free_port() {
    // Binding to port 0, which the zeroed address asks for, lets the kernel pick a free port, and
    // `getsockname` then reads which one it was. Closing the socket gives the port up, so another
    // program could take it before the caller does: use the number at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel fills in the port in network byte order, so it has to be turned round before it
    // is printed into a configuration or an address.
    return ntohs(address.sin_port);
}

// PromQL is full of braces, quotes and brackets that may not stand in a URL's query. Letters,
// digits and four marks pass, and another byte becomes a percent sign and two hex digits: '{' is
// 0x7B, so its high half 7 and low half 11 give %7B.
std::string url_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because a negative char would be undefined for `isalnum` and
    // would index outside `hex` after the shift.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A scrape job of the service at 127.0.0.1:port; `settings` are further lines of it.
std::string scrape_job(const std::string& name, std::uint16_t port, const std::string& settings = "") {
    // YAML goes by indentation: `settings` is put in as it stands, so its lines need four leading
    // spaces at the job's level and a newline at the end, or the next key would run into them.
    return "  - job_name: " + name + "\n" + settings + "    static_configs:\n      - targets: ['127.0.0.1:" +
           std::to_string(port) + "']\n";
}

// A Prometheus of the test's own, with its own configuration, storage and port.
class Prometheus {
public:
    // The plain case, one job without further settings, handed to the constructor below.
    Prometheus(const fs::path& dir, std::uint16_t target_port) : Prometheus(dir, scrape_job("nimbrel", target_port)) {}
    // A constructor cannot return an error, so a failed start is kept in `ready_`. A test has to
    // ask `failure()` before its first query.
    Prometheus(const fs::path& dir, const std::string& scrape_jobs) : dir_(dir), port_(free_port()) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            << "rule_files:\n  - " << PROMETHEUS_RULES << "\n"
            << "scrape_configs:\n" << scrape_jobs;
        // The configuration is complete by now, because the stream that wrote it closed at the end
        // of its statement. Storage and port are the test's own, so another Prometheus on the
        // machine is not disturbed.
        process_.emplace("prometheus", std::vector<std::string>{
                                           "--config.file=" + (dir_ / "prometheus.yml").string(),
                                           "--storage.tsdb.path=" + (dir_ / "data").string(),
                                           "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                       });
        // Waits up to 30 s for the line that announces readiness; an empty result means that it
        // did not come. Queries sent earlier could be turned away.
        ready_ = process_->started() &&
                 !process_->wait_for_line("Server is ready to receive web requests", 30000).empty();
    }
    // The order matters: Prometheus writes to its data directory until it has stopped, so the
    // directory is removed afterwards. The error code keeps a failed removal from throwing out of
    // the destructor.
    ~Prometheus() {
        if (process_) process_->stop(SIGTERM);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Empty when it runs; otherwise what it said.
    std::string failure() const {
        // A program that could not be started is told apart first, since it has written no error
        // text to show.
        if (!process_->started()) return "prometheus could not be started (Debian package prometheus)";
        return ready_ ? "" : "prometheus did not become ready: " + process_->err();
    }

    // The result vector of an instant query.
    boost::json::array query(const std::string& promql) {
        // The answer holds one element for each matching series, with its labels under "metric"
        // and a pair of time and value under "value". No match is an empty array and still a
        // success, so a caller has to check for emptiness itself.
        auto answer = http_get(port_, "/api/v1/query?query=" + url_encoded(promql));
        auto doc = boost::json::parse(answer.body);
        EXPECT_EQ(doc.at("status"), "success") << promql << ": " << answer.body;
        return doc.at("data").at("result").as_array();
    }

    // Each series' value, by the value of one of its labels.
    std::map<std::string, double> by_label(const std::string& promql, const std::string& label) {
        // Prometheus writes sample values as strings, hence `stod` on the pair's second element.
        // Two series with the same label value would overwrite each other, so `label` should be
        // one that tells the series apart.
        std::map<std::string, double> values;
        for (const auto& series : query(promql))
            values[std::string(series.at("metric").at(label).as_string())] =
                std::stod(std::string(series.at("value").as_array().at(1).as_string()));
        return values;
    }

    boost::json::value get(const std::string& target) { return boost::json::parse(http_get(port_, target).body); }

private:
    fs::path dir_;
    std::uint16_t port_;
    // Optional because the process can start only after the constructor's body has written the
    // configuration.
    std::optional<ServiceProcess> process_;
    bool ready_ = false;
};

double number(const boost::json::value& value) {
    return value.is_int64() ? static_cast<double>(value.get_int64()) : value.as_double();
}

}  // namespace

TEST(prometheus, scrapes_the_service_with_the_rules_and_the_dashboard_queries_all_return_data) {
    FakeEngine engine;
    Sources sources = proc_fixture("normal");
    sources.state_dir = fixture_path("arraymgr/realistic");
    sources.docker_api = {engine.socket_path(), {}};
    TestServer server(make_routes(sources));
    // The server comes first because its port goes into the configuration. Being declared later,
    // Prometheus is stopped first, while its target still answers.
    Prometheus prometheus(fs::temp_directory_path() / ("prometheus-test-" + std::to_string(::getpid())), server.port());
    ASSERT_EQ(prometheus.failure(), "");

    // A few scrapes: the target is up and has been for some seconds.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The comparison filters: the result stays empty until the series has five samples, about five
    // seconds at one scrape per second. The rates further down need at least two samples in their
    // window.
    while (prometheus.query("count_over_time(up{job=\"nimbrel\"}[1m]) >= 5").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "fewer than five scrapes in a minute";
        std::this_thread::sleep_for(500ms);
    }
    auto up = prometheus.query("up{job=\"nimbrel\"}");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].at("value").as_array().at(1), "1");

    // What Prometheus holds is what the JSON routes answer, in bytes.
    auto disks = boost::json::parse(http_get(server.port(), "/api/disks").body).as_object();
    auto sizes = prometheus.by_label("nimbrel_disk_size_bytes", "disk");
    auto used = prometheus.by_label("nimbrel_disk_used_bytes", "disk");
    auto free = prometheus.by_label("nimbrel_disk_free_bytes", "disk");
    // The sizes are compared before the loop because `operator[]` adds a missing key with 0, which
    // would hide a series that is not there.
    EXPECT_EQ(sizes.size(), disks.size());
    for (const auto& [name, disk] : disks) {
        const std::string key(name);
        EXPECT_EQ(sizes[key], number(disk.at("total_space")) * 1024) << key;
        EXPECT_EQ(used[key], number(disk.at("used_space")) * 1024) << key;
        EXPECT_EQ(free[key], number(disk.at("free_space")) * 1024) << key;
    }
    auto shares = boost::json::parse(http_get(server.port(), "/api/shares").body).as_object();
    auto share_sizes = prometheus.by_label("nimbrel_share_size_bytes", "share");
    EXPECT_EQ(share_sizes.size(), shares.size());
    for (const auto& [name, share] : shares)
        EXPECT_EQ(share_sizes[std::string(name)], number(share.at("total_space")) * 1024) << std::string_view(name);
    auto ram = boost::json::parse(http_get(server.port(), "/api/ram").body);
    auto total = prometheus.query("nimbrel_memory_total_bytes");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(std::stod(std::string(total[0].at("value").as_array().at(1).as_string())),
              std::stod(std::string(ram.at("total_memory_kb").as_string())) * 1024);

    // The interfaces and the disks' sleep and counts, as the JSON routes give them.
    auto interfaces = boost::json::parse(http_get(server.port(), "/api/network").body).as_array();
    // Counters can be compared for equality because the fixture behind them stands still; on a
    // live machine they would have moved on since the scrape.
    auto received = prometheus.by_label("nimbrel_network_receive_bytes_total", "device");
    auto network_up = prometheus.by_label("nimbrel_network_up", "device");
    EXPECT_EQ(received.size(), interfaces.size());
    for (const auto& interface : interfaces) {
        const std::string device(interface.at("name").as_string());
        EXPECT_EQ(received[device], number(interface.at("receive_bytes"))) << device;
        EXPECT_EQ(network_up[device], interface.at("state") == "up" ? 1 : 0) << device;
    }
    // A rate of 0 still counts as data here: the result is empty only if the window holds fewer
    // than two samples of each series.
    EXPECT_FALSE(prometheus.query("rate(nimbrel_network_transmit_bytes_total[30s])").empty());
    EXPECT_FALSE(prometheus.query("nimbrel_network_info{kind=\"physical\"}").empty());
    auto array = boost::json::parse(http_get(server.port(), "/api/array").body).as_array();
    auto spun_down = prometheus.by_label("nimbrel_disk_spun_down", "disk");
    auto reads = prometheus.by_label("nimbrel_disk_reads_total", "disk");
    for (const auto& disk : array) {
        const std::string name(disk.at("name").as_string());
        // The array route may give null for a disk's sleep state or its counts. Such a disk is
        // passed over here, since there is no figure to compare.
        if (disk.at("spun_down").is_bool()) EXPECT_EQ(spun_down[name], disk.at("spun_down").as_bool() ? 1 : 0) << name;
        if (!disk.at("reads_total").is_null()) EXPECT_EQ(reads[name], number(disk.at("reads_total"))) << name;
    }
    // The comparison drops a series whose value is not 1, so a size of 1 says both that the series
    // exists and that the source is up.
    EXPECT_EQ(prometheus.query("nimbrel_source_up{source=\"network\"} == 1").size(), 1u);

    // The rules are loaded and evaluate.
    auto groups = prometheus.get("/api/v1/rules").at("data").at("groups").as_array();
    ASSERT_EQ(groups.size(), 1u);
    const auto& rules = groups[0].at("rules").as_array();
    // The number is exact, so adding or removing an alert rule means changing it here.
    EXPECT_EQ(rules.size(), 13u);
    // "ok" means that the rule has been evaluated without an error. The wait for five scrapes
    // above has left time for that, as rules are evaluated every second too.
    for (const auto& rule : rules) EXPECT_EQ(rule.at("health"), "ok") << rule.at("name").as_string();

    // Every query of the dashboard, its variables filled in for this target.
    std::ifstream file(GRAFANA_DASHBOARD);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    auto dashboard = boost::json::parse(text);
    std::size_t queries = 0;
    for (const auto& panel : dashboard.at("panels").as_array()) {
        // A panel without queries, such as a heading, has no "targets"; `if_contains` then gives a
        // null pointer where `at` would throw.
        const auto* targets = panel.as_object().if_contains("targets");
        if (!targets) continue;
        for (const auto& target : targets->as_array()) {
            std::string expr(target.at("expr").as_string());
            expr = std::regex_replace(expr, std::regex("\\$instance"), "127.0.0.1:" + std::to_string(server.port()));
            expr = std::regex_replace(expr, std::regex("\\$__rate_interval"), "30s");
            EXPECT_FALSE(prometheus.query(expr).empty())
                << panel.at("title").as_string() << ": " << expr << " returns no data";
            ++queries;
        }
    }
    // Guards against a dashboard whose panels were not found: the loop would then check nothing
    // and pass.
    EXPECT_GE(queries, 15u);
}

TEST(prometheus, scrapes_over_tls_with_basic_auth_and_a_wrong_password_is_down_with_401) {
    TestCertificates certs;
    ASSERT_EQ(certs.failure(), "");
    ServerOptions options{.tls = TlsSettings{.certificate = certs.path("server.crt"), .key = certs.path("server.key")}};
    // The server is given the bcrypt hash, with cost 10, while Prometheus sends the password
    // itself.
    options.access.users = {{"prometheus", bcrypt("s3cret", 10)}};
    TestServer server(make_routes(proc_fixture("normal")), options);
    auto job = [&](const std::string& name, const std::string& password) {
        return scrape_job(name, server.port(),
                          "    scheme: https\n    tls_config:\n      ca_file: " + certs.path("ca.crt") +
                              "\n    basic_auth:\n      username: prometheus\n      password: " + password + "\n");
    };
    // Both jobs scrape the same port with the same certificate authority and user. They differ
    // just in the password, so a failure of the second job alone is due to that.
    Prometheus prometheus(fs::temp_directory_path() / ("prometheus-tls-test-" + std::to_string(::getpid())),
                          job("nimbrel", "s3cret") + job("wrong", "guess"));
    ASSERT_EQ(prometheus.failure(), "");

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Prometheus records `up` for a failed scrape as well, with the value 0, so the count grows
    // for both jobs. Two series in the result mean that both have been tried at least three times.
    while (prometheus.query("count_over_time(up[1m]) >= 3").size() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "fewer than three scrapes of each job in a minute";
        std::this_thread::sleep_for(500ms);
    }
    auto up = prometheus.by_label("up", "job");
    EXPECT_EQ(up["nimbrel"], 1);
    EXPECT_EQ(up["wrong"], 0);
    EXPECT_FALSE(prometheus.query("nimbrel_memory_total_bytes").empty());
    // Kept in a variable of its own because the loop below runs over a part of it. Looping
    // directly over a part of the returned temporary would leave the reference dangling.
    const auto targets = prometheus.get("/api/v1/targets");
    for (const auto& target : targets.at("data").at("activeTargets").as_array()) {
        const std::string job_name(target.at("labels").at("job").as_string());
        const std::string error(target.at("lastError").as_string());
        // Compares two truths, so it checks both directions: the error of the wrong job must
        // mention 401, and that of the good one must not.
        EXPECT_EQ(error.find("401") != std::string::npos, job_name == "wrong") << job_name << ": " << error;
    }
    // The rules load and evaluate as over plain HTTP.
    const auto rules = prometheus.get("/api/v1/rules");
    for (const auto& rule : rules.at("data").at("groups").at(0).at("rules").as_array())
        EXPECT_EQ(rule.at("health"), "ok") << rule.at("name").as_string();
}
