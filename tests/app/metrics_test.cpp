// The /metrics route against the real server: every family with its help and
// type and the JSON routes' figures in base units, the text format as promtool
// reads it, gzip, failing sources, and the container figures' collection from
// a stand-in for the Docker daemon's API.
#include "containers/engine/figures_source.hpp"
#include "core/metrics_text.hpp"
#include "http/gzip.hpp"
#include "tests/support/fake_docker.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scrape.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The routes on fixtures, the container figures from `docker_socket`, and the
// collection's clock `clocks` when the test moves it.
Sources metrics_sources(const std::string& state_dir, const std::string& docker_socket, FakeClocks* clocks = nullptr) {
    // The fixture's sources are the base, and the lines after it override just the state
    // directory, the daemon's socket and, when asked, the clock. With no `clocks` the collection
    // keeps the fixture's own clock, so a test that wants a second collection has to sleep in real
    // time, as the hung-daemon test does.
    Sources sources = proc_fixture("normal");
    sources.state_dir = state_dir;
    sources.docker_api = {docker_socket, {}};
    if (clocks) sources.docker_api_clock = clocks->clocks().monotonic;
    return sources;
}

// The state files that most tests read in place. A test that renames or rewrites them works on its
// own copy, since the fixture directory is shared between the tests.
std::string realistic() {
    return fixture_path("arraymgr/realistic");
}

// The answer's status is not checked here: a body that is not JSON makes `parse` throw, which ends
// the calling test as failed.
JsonValue json_of(std::uint16_t port, const std::string& target) {
    return boost::json::parse(http_get(port, target).body);
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
// After a wrong status the body is still returned, and the caller's own checks go on with it.
std::string scrape_text(std::uint16_t port) {
    auto answer = http_get(port, "/metrics");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
}

// Boost.JSON holds a number written without fraction or exponent as an integer, for which
// `as_double` throws. So 36 takes the first branch and 36.5 the second.
double number(const JsonValue& value) {
    return value.is_int64() ? static_cast<double>(value.get_int64()) : value.as_double();
}

// The series of a scrape without those that change from one scrape to the next.
std::string without_durations(const std::string& text) {
    // The pattern wants the brace right after the name and takes the line's end along, so a line
    // such as nimbrel_source_duration_seconds{source="cpu"} 0.002 vanishes whole, while the
    // family's HELP and TYPE lines stay and are still compared.
    return std::regex_replace(text, std::regex("nimbrel_source_duration_seconds\\{[^}]*\\} \\S+\n"), "");
}

}  // namespace

// One scrape is read first and the JSON routes are asked afterwards. The two can be compared
// because the fixture files do not change between the requests. The engine is declared before the
// server, here and in the tests below, so it is destroyed after it.
TEST(metrics, every_family_has_help_and_type_and_the_json_routes_figures_in_base_units) {
    FakeEngine engine;
    TestServer server(make_routes(metrics_sources(realistic(), engine.socket_path())));
    auto answer = http_get(server.port(), "/metrics");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    const Scrape scrape = read_scrape(answer.body);

    // The families, and no others: the names the rules, the dashboard and users' queries use.
    const std::map<std::string, std::string> families = {
        {"nimbrel_cpu_usage_ratio", "gauge"},
        {"nimbrel_disk_size_bytes", "gauge"},
        {"nimbrel_disk_used_bytes", "gauge"},
        {"nimbrel_disk_free_bytes", "gauge"},
        {"nimbrel_disk_temperature_celsius", "gauge"},
        {"nimbrel_disk_errors", "gauge"},
        {"nimbrel_disk_ok", "gauge"},
        {"nimbrel_disk_info", "gauge"},
        {"nimbrel_share_size_bytes", "gauge"},
        {"nimbrel_share_used_bytes", "gauge"},
        {"nimbrel_share_free_bytes", "gauge"},
        {"nimbrel_memory_total_bytes", "gauge"},
        {"nimbrel_memory_available_bytes", "gauge"},
        {"nimbrel_memory_free_bytes", "gauge"},
        {"nimbrel_memory_cached_bytes", "gauge"},
        {"nimbrel_memory_buffers_bytes", "gauge"},
        {"nimbrel_load1", "gauge"},
        {"nimbrel_load5", "gauge"},
        {"nimbrel_load15", "gauge"},
        {"nimbrel_uptime_seconds", "gauge"},
        {"nimbrel_sensor_temperature_celsius", "gauge"},
        {"nimbrel_sensor_max_celsius", "gauge"},
        {"nimbrel_sensor_critical_celsius", "gauge"},
        {"nimbrel_container_cpu_seconds_total", "counter"},
        {"nimbrel_container_memory_usage_bytes", "gauge"},
        {"nimbrel_container_memory_limit_bytes", "gauge"},
        {"nimbrel_container_network_receive_bytes_total", "counter"},
        {"nimbrel_container_network_transmit_bytes_total", "counter"},
        {"nimbrel_container_block_read_bytes_total", "counter"},
        {"nimbrel_container_block_write_bytes_total", "counter"},
        {"nimbrel_container_pids", "gauge"},
        {"nimbrel_container_state", "gauge"},
        {"nimbrel_container_health", "gauge"},
        {"nimbrel_container_restarts_total", "counter"},
        {"nimbrel_container_oom_killed", "gauge"},
        {"nimbrel_container_exit_code", "gauge"},
        {"nimbrel_container_started_seconds", "gauge"},
        {"nimbrel_container_info", "gauge"},
        {"nimbrel_docker_containers", "gauge"},
        {"nimbrel_docker_images", "gauge"},
        {"nimbrel_docker_info", "gauge"},
        {"nimbrel_disk_spun_down", "gauge"},
        {"nimbrel_disk_reads_total", "counter"},
        {"nimbrel_disk_writes_total", "counter"},
        {"nimbrel_network_receive_bytes_total", "counter"},
        {"nimbrel_network_receive_packets_total", "counter"},
        {"nimbrel_network_receive_errors_total", "counter"},
        {"nimbrel_network_receive_dropped_total", "counter"},
        {"nimbrel_network_transmit_bytes_total", "counter"},
        {"nimbrel_network_transmit_packets_total", "counter"},
        {"nimbrel_network_transmit_errors_total", "counter"},
        {"nimbrel_network_transmit_dropped_total", "counter"},
        {"nimbrel_network_up", "gauge"},
        {"nimbrel_network_speed_bytes", "gauge"},
        {"nimbrel_network_info", "gauge"},
        {"nimbrel_source_up", "gauge"},
        {"nimbrel_source_duration_seconds", "gauge"},
        {"nimbrel_build_info", "gauge"},
    };
    // Comparing the whole maps catches a missing family, an additional one and a changed type
    // alike. A new family therefore has to be entered in the list above before this test passes.
    EXPECT_EQ(scrape.type, families);
    // HELP and TYPE alone are not enough: a family that is announced but has no sample in this
    // scrape fails too. The fixtures must therefore give each listed family at least one series.
    for (const auto& [name, type] : families) {
        EXPECT_FALSE(scrape.help.at(name).empty()) << name;
        EXPECT_TRUE(scrape.families_with_samples.count(name)) << name;
    }

    // The disks and shares the JSON routes list, by the names they use, KiB as bytes.
    const JsonValue disks = json_of(server.port(), "/api/disks");
    // The expected figures come from the JSON answer itself, so an error shared by both routes
    // would pass here, and an empty answer would skip the loop. The fixed figures for disk1 below
    // close that gap.
    for (const auto& [name, disk] : disks.as_object()) {
        const std::string labels = "{disk=\"" + std::string(name) + "\"}";
        EXPECT_EQ(scrape.at("nimbrel_disk_size_bytes" + labels), number(disk.at("total_space")) * 1024) << labels;
        EXPECT_EQ(scrape.at("nimbrel_disk_used_bytes" + labels), number(disk.at("used_space")) * 1024) << labels;
        EXPECT_EQ(scrape.at("nimbrel_disk_free_bytes" + labels), number(disk.at("free_space")) * 1024) << labels;
        EXPECT_EQ(scrape.at("nimbrel_disk_errors" + labels), number(disk.at("errors"))) << labels;
        // The status text becomes a number for alert rules to compare: DISK_OK gives 1, and
        // another status gives 0.
        EXPECT_EQ(scrape.at("nimbrel_disk_ok" + labels), disk.at("status") == "DISK_OK" ? 1 : 0) << labels;
        // An info series has the constant value 1 and carries its facts as labels, so a disk with
        // a new model or status becomes a different series.
        EXPECT_EQ(scrape.at("nimbrel_disk_info{disk=\"" + std::string(name) + "\",model=\"" +
                            std::string(disk.at("model").as_string()) + "\",status=\"" +
                            std::string(disk.at("status").as_string()) + "\"}"),
                  1);
    }
    // 7814026532 KiB times 1024 is 8001563168768 bytes. That is far below 2^53, so a double holds
    // it exactly and EXPECT_EQ is fit for the comparison.
    EXPECT_EQ(scrape.at("nimbrel_disk_size_bytes{disk=\"disk1\"}"), 7814026532.0 * 1024);  // an 8 TB disk
    EXPECT_EQ(scrape.at("nimbrel_disk_temperature_celsius{disk=\"disk1\"}"), 36);
    // A spun-down disk's "*" is no temperature: its JSON 0 is not a reading.
    EXPECT_FALSE(scrape.has("nimbrel_disk_temperature_celsius{disk=\"disk2\"}"));
    EXPECT_EQ(json_of(server.port(), "/api/disk/disk2").at("temperature"), 0);
    const JsonValue shares = json_of(server.port(), "/api/shares");
    for (const auto& [name, share] : shares.as_object()) {
        const std::string labels = "{share=\"" + std::string(name) + "\"}";
        EXPECT_EQ(scrape.at("nimbrel_share_size_bytes" + labels), number(share.at("total_space")) * 1024) << labels;
        EXPECT_EQ(scrape.at("nimbrel_share_used_bytes" + labels), number(share.at("used_space")) * 1024) << labels;
        EXPECT_EQ(scrape.at("nimbrel_share_free_bytes" + labels), number(share.at("free_space")) * 1024) << labels;
    }
    // The JSON route gives a percentage and the metric a ratio, so 25 there is 0.25 here. The
    // division may round in the last bits, hence EXPECT_DOUBLE_EQ, where the byte figures are
    // compared exactly.
    const JsonValue cpus = json_of(server.port(), "/api/cpu");
    for (const auto& [name, cpu] : cpus.as_object())
        EXPECT_DOUBLE_EQ(scrape.at("nimbrel_cpu_usage_ratio{cpu=\"" + std::string(name) + "\"}"),
                         number(cpu.at("usage")) / 100);

    // The kernel's figures: meminfo's kB as bytes, the load averages, the uptime.
    const auto ram = json_of(server.port(), "/api/ram");
    // This route gives its figures as JSON strings, so `number` does not fit them. `stod` reads
    // the leading number and throws if there is none.
    auto kilobytes = [](const JsonValue& text) { return std::stod(std::string(text.as_string())); };
    EXPECT_EQ(scrape.at("nimbrel_memory_total_bytes"), kilobytes(ram.at("total_memory_kb")) * 1024);
    EXPECT_EQ(scrape.at("nimbrel_memory_available_bytes"), kilobytes(ram.at("available_memory_kb")) * 1024);
    EXPECT_EQ(scrape.at("nimbrel_memory_free_bytes"), kilobytes(ram.at("free_memory_kb")) * 1024);
    EXPECT_EQ(scrape.at("nimbrel_memory_cached_bytes"), kilobytes(ram.at("cached_memory_kb")) * 1024);
    EXPECT_EQ(scrape.at("nimbrel_memory_buffers_bytes"), kilobytes(ram.at("buffer_memory_kb")) * 1024);
    EXPECT_EQ(scrape.at("nimbrel_load1"), 0.52);
    EXPECT_EQ(scrape.at("nimbrel_load15"), 0.59);
    // 90061.5 s is one day, one hour, one minute and 1.5 seconds; the half second shows that the
    // fraction is not cut off.
    EXPECT_EQ(scrape.at("nimbrel_uptime_seconds"), 90061.5);

    // The containers and the daemon, from its API.
    const std::string web = "{name=\"web\",id=\"4f2a9c1e07b3\"}";
    EXPECT_EQ(scrape.at("nimbrel_container_cpu_seconds_total" + web), 2.5);
    // The expected value is a difference: 11 MiB less 512 KiB, which is 11010048 bytes. A series
    // with the undiminished 11534336 fails.
    EXPECT_EQ(scrape.at("nimbrel_container_memory_usage_bytes" + web), 11534336 - 524288);
    EXPECT_EQ(scrape.at("nimbrel_container_memory_limit_bytes" + web), 2087354368);
    EXPECT_EQ(scrape.at("nimbrel_container_network_receive_bytes_total" + web), 1200);
    EXPECT_EQ(scrape.at("nimbrel_container_network_transmit_bytes_total" + web), 648);
    EXPECT_EQ(scrape.at("nimbrel_container_block_read_bytes_total" + web), 4096);
    EXPECT_EQ(scrape.at("nimbrel_container_block_write_bytes_total" + web), 8192);
    EXPECT_EQ(scrape.at("nimbrel_container_pids" + web), 3);
    EXPECT_EQ(scrape.at("nimbrel_container_cpu_seconds_total{name=\"db\",id=\"9b8e7d6c5a41\"}"), 40);
    // Every container's state, health and ends, the one that has ended too.
    const std::string db = "{name=\"db\",id=\"9b8e7d6c5a41\"}";
    const std::string backup = "{name=\"backup\",id=\"c0ffee00d15e\"}";
    // The state is written as one series per known state, with 1 for the current one and 0 for the
    // others. Walking `kContainerStates` checks the zeros too, and a state added to that array is
    // covered without a change here.
    for (const std::string_view state : kContainerStates) {
        // Puts a state label into a finished label set: the closing brace is cut off and the rest
        // appended, so {name="web",id="4f2a9c1e07b3"} becomes
        // {name="web",id="4f2a9c1e07b3",state="running"}.
        auto with = [&](const std::string& labels) {
            return "nimbrel_container_state" + labels.substr(0, labels.size() - 1) + ",state=\"" + std::string(state) +
                   "\"}";
        };
        EXPECT_EQ(scrape.at(with(web)), state == "running" ? 1 : 0) << state;
        EXPECT_EQ(scrape.at(with(backup)), state == "exited" ? 1 : 0) << state;
    }
    // Health follows the same scheme as the state: the value that applies is 1, and the one that
    // does not is present as 0 instead of being left out.
    EXPECT_EQ(scrape.at("nimbrel_container_health{name=\"web\",id=\"4f2a9c1e07b3\",health=\"healthy\"}"), 1);
    EXPECT_EQ(scrape.at("nimbrel_container_health{name=\"web\",id=\"4f2a9c1e07b3\",health=\"unhealthy\"}"), 0);
    // The series are searched by prefix, not looked up by name, so a health series of db or backup
    // fails whatever its health label says.
    for (const auto& [series, value] : scrape.series) {  // no health check, no health series
        if (series.starts_with("nimbrel_container_health"))
            EXPECT_NE(series.find("name=\"web\""), std::string::npos) << series;
    }
    EXPECT_EQ(scrape.at("nimbrel_container_restarts_total" + db), 2);
    EXPECT_EQ(scrape.at("nimbrel_container_oom_killed" + backup), 1);
    EXPECT_EQ(scrape.at("nimbrel_container_oom_killed" + web), 0);
    // An exit code of 3, not 0, tells a code that was really read from a default.
    EXPECT_EQ(scrape.at("nimbrel_container_exit_code" + backup), 3);
    EXPECT_FALSE(scrape.has("nimbrel_container_exit_code" + web));  // running: no code yet
    // A container that has ended uses no resources, so it has no CPU series, not even one at 0,
    // while its state and exit code above are still there.
    EXPECT_FALSE(scrape.has("nimbrel_container_cpu_seconds_total" + backup));
    // Start times are seconds since the epoch with their fraction: web's .5 would be lost if they
    // were cut to whole seconds.
    EXPECT_EQ(scrape.at("nimbrel_container_started_seconds" + web), 1797411600.5);
    EXPECT_EQ(scrape.at("nimbrel_container_started_seconds" + db), 1797409800);
    EXPECT_EQ(scrape.at("nimbrel_container_info{name=\"db\",id=\"9b8e7d6c5a41\",image=\"postgres:16\"}"), 1);
    // The daemon's own counts fit the containers above: web and db run, backup has ended, which
    // makes 2, 0 and 1. The paused count is written although it is 0.
    EXPECT_EQ(scrape.at("nimbrel_docker_containers{state=\"running\"}"), 2);
    EXPECT_EQ(scrape.at("nimbrel_docker_containers{state=\"paused\"}"), 0);
    EXPECT_EQ(scrape.at("nimbrel_docker_containers{state=\"stopped\"}"), 1);
    EXPECT_EQ(scrape.at("nimbrel_docker_images"), 14);
    EXPECT_EQ(scrape.at("nimbrel_docker_info{storage_driver=\"overlay2\",server_version=\"24.0.7\"}"), 1);

    // A source that worked reports 1. Its duration differs from run to run, so the test asks just
    // that the series is there and not negative; `at` serves as the check for presence.
    for (const char* source : {"cpu", "disks", "shares", "meminfo", "loadavg", "uptime", "docker"}) {
        EXPECT_EQ(scrape.at(std::string("nimbrel_source_up{source=\"") + source + "\"}"), 1) << source;
        EXPECT_GE(scrape.at(std::string("nimbrel_source_duration_seconds{source=\"") + source + "\"}"), 0) << source;
    }
    EXPECT_EQ(scrape.at("nimbrel_build_info{version=\"BETA - v0.0.1\"}"), 1);
}

TEST(metrics, the_text_passes_promtool_check_metrics) {
    FakeEngine engine;
    TestServer server(make_routes(metrics_sources(realistic(), engine.socket_path())));
    // The process id in the name keeps test processes that run at the same time from writing to
    // the same file.
    const std::string file = (fs::temp_directory_path() / ("scrape-" + std::to_string(::getpid()) + ".txt")).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(file) << scrape_text(server.port());
    // promtool takes the metrics on standard input, and the shell is there for that redirection.
    // The single quotes keep a temporary path with spaces in one piece.
    auto result = run_program("sh", {"-c", "promtool check metrics < '" + file + "'"});
    // The file is removed before the checks, because a failing ASSERT returns from the test at
    // once and would leave it behind.
    fs::remove(file);
    // 127 is the shell's status for a command it cannot find. It is told apart from a finding so
    // that a machine without promtool gets a useful message.
    ASSERT_NE(result.status, 127) << "promtool is not installed (Debian package prometheus): " << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out + result.err, "");  // no finding at all
}

TEST(metrics, the_text_is_gzip_compressed_for_a_client_that_takes_it) {
    FakeEngine engine;
    TestServer server(make_routes(metrics_sources(realistic(), engine.socket_path())));
    const std::string plain = scrape_text(server.port());
    // The request is written out by hand so that the test decides on the exact Accept-Encoding
    // header, and the answer is looked at with its body still compressed.
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
    auto compressed = parse_answer(raw_exchange(server.port(), request));
    ASSERT_EQ(compressed.status, 200);
    EXPECT_EQ(compressed.headers["content-encoding"], "gzip");
    // Vary tells a cache on the way that the answer depends on this request header. Without it, a
    // cache could give the gzip bytes to a client that cannot read them.
    EXPECT_EQ(compressed.headers["vary"], "Accept-Encoding");
    // The metrics text repeats its names and labels a lot, so gzip has to bring it below a third:
    // 30000 bytes of text must shrink to fewer than 10000.
    EXPECT_LT(compressed.body.size(), plain.size() / 3);
    // These are two separate scrapes whose source durations differ, so those lines are taken out
    // of both before the texts are compared.
    EXPECT_EQ(without_durations(gunzip(compressed.body)), without_durations(plain));
    // In HTTP a weight of 0 means that the client does not accept the coding. Looking for the word
    // gzip in the header would therefore answer this client wrongly.
    auto refused = parse_answer(raw_exchange(
        server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip;q=0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(refused.headers.count("content-encoding"), 0u);
    // The JSON routes are not compressed.
    auto json = parse_answer(raw_exchange(
        server.port(), "GET /api/disks HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(json.headers.count("content-encoding"), 0u);
}

TEST(metrics, every_scrape_reads_the_state_files_afresh_plain_or_gzipped) {
    const fs::path dir = fs::temp_directory_path() / ("metrics-afresh-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left, since copying onto files
    // that are already there would fail. The copy is not recursive: it takes the files directly in
    // the directory.
    fs::remove_all(dir);
    fs::copy(realistic(), dir);
    FakeEngine engine;
    TestServer server(make_routes(metrics_sources(dir.string(), engine.socket_path())));
    std::ifstream in(dir / "disks.ini");
    const std::string original((std::istreambuf_iterator<char>(in)), {});
    // Scrapes once in the wanted form and returns disk1's temperature. It also checks that the
    // answer really came in that form; otherwise the gzip half could pass on plain text.
    auto disk1_temperature = [&](bool gzipped) {
        const std::string accept = gzipped ? "Accept-Encoding: gzip\r\n" : "";
        auto answer = parse_answer(raw_exchange(
            server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n" + accept + "Connection: close\r\n\r\n"));
        EXPECT_EQ(answer.headers.count("content-encoding"), gzipped ? 1u : 0u);
        return read_scrape(gzipped ? gunzip(answer.body) : answer.body).at("nimbrel_disk_temperature_celsius{disk=\"disk1\"}");
    };
    // The same bytes again, other bytes, then the first ones back: each scrape says what the file says now.
    const std::string warmer = std::regex_replace(original, std::regex("temp=\"36\""), "temp=\"41\"");
    // If the fixture no longer had a disk at 36 degrees, the replacement would change nothing, and
    // the steps below would prove nothing.
    ASSERT_NE(warmer, original);
    // The first pair's type is written out so that the compiler can tell the element type of the
    // list; the other entries follow it. The last step returns to earlier bytes, which shows up a
    // result kept by content or from before the change.
    for (const auto& [bytes, temperature] : {std::pair{original, 36.0}, {original, 36.0}, {warmer, 41.0},
                                              {warmer, 41.0}, {original, 36.0}}) {
        // The stream is a temporary, closed at the end of the statement, so both scrapes below
        // find the complete new file.
        std::ofstream(dir / "disks.ini", std::ios::trunc) << bytes;
        EXPECT_EQ(disk1_temperature(false), temperature);
        EXPECT_EQ(disk1_temperature(true), temperature);
    }
    fs::remove_all(dir);
}

TEST(metrics, a_failing_source_is_left_out_and_logged_once_when_it_fails_and_once_when_it_recovers) {
    const fs::path dir = fs::temp_directory_path() / ("metrics-state-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::copy(realistic(), dir);
    // The capture starts before the server does, so a line logged at the server's start would
    // count in the comparison at the end as well.
    LogCapture log;
    FakeClocks clocks;
    FakeEngine engine(FakeEngine::Fault::server_error);
    TestServer server(make_routes(metrics_sources(dir.string(), engine.socket_path(), &clocks)));

    // Renamed rather than deleted, so that the same file can come back further down and let the
    // source recover.
    fs::rename(dir / "disks.ini", dir / "disks.ini.away");
    // Two sources fail in three scrapes, yet they may log two lines in all. The clock stands at 0,
    // one half and one whole reuse time for the three scrapes, so docker's failure is first kept
    // and then met anew.
    for (int i = 0; i < 3; ++i) {
        const Scrape scrape = read_scrape(scrape_text(server.port()));
        EXPECT_EQ(scrape.at("nimbrel_source_up{source=\"disks\"}"), 0);
        EXPECT_EQ(scrape.at("nimbrel_source_up{source=\"docker\"}"), 0);
        EXPECT_EQ(scrape.at("nimbrel_source_up{source=\"shares\"}"), 1);
        // A source that fails takes its families out entirely instead of reporting zeros, which a
        // rule or a graph would take for readings.
        EXPECT_FALSE(scrape.help.count("nimbrel_disk_size_bytes"));  // left out whole, HELP too
        EXPECT_FALSE(scrape.help.count("nimbrel_container_cpu_seconds_total"));
        EXPECT_TRUE(scrape.has("nimbrel_share_size_bytes{share=\"media\"}"));
        clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse) / 2);
        // (the third scrape asks the docker source again, too)
    }
    fs::rename(dir / "disks.ini.away", dir / "disks.ini");
    // The second scrape after the file's return checks that the recovery is not logged again.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(read_scrape(scrape_text(server.port())).has("nimbrel_disk_ok{disk=\"disk1\"}"));

    // The order counts: disks is reported before docker, and the recovery comes last. Docker has
    // no recovery line, because the engine answers 500 for the whole test.
    const std::vector<std::string> expected = {
        "Metrics source disks is failing: [Errno 2] No such file or directory: '" + (dir / "disks.ini").string() + "'",
        "Metrics source docker is failing: the Docker daemon answered 500 to GET /containers/json?all=true: something "
        "broke inside the daemon",
        "Metrics source disks has recovered",
    };
    EXPECT_EQ(error_messages(log), expected);
    fs::remove_all(dir);
}

TEST(metrics, a_scrape_never_runs_docker_nor_touches_the_container_routes_cache) {
    FakeDocker docker;
    docker.set("stats.out", canned("stats_web.out"));
    FakeEngine engine;
    // The two ways to Docker are set up side by side: the daemon's API for the metrics and the
    // command-line tool for the container routes, each with a fake that counts its own use.
    Sources sources = metrics_sources(realistic(), engine.socket_path());
    sources.docker = docker.tool();
    TestServer server(make_routes(sources));
    ASSERT_EQ(http_get(server.port(), "/api/docker/containers").status, 200);
    // The baseline: the container route has run the tool once and its result is now cached. The
    // checks below mean something only if this count is exactly 1.
    ASSERT_EQ(docker.run_count(), 1u);
    for (int i = 0; i < 3; ++i) scrape_text(server.port());
    EXPECT_EQ(docker.run_count(), 1u);
    // The containers' entry is still the cache's one entry: no run for the next request.
    EXPECT_EQ(http_get(server.port(), "/api/docker/container/web").status, 200);
    // Still 1 means that this request was answered from the entry made before the scrapes. Had a
    // scrape replaced or dropped that entry, the tool would have run a second time.
    EXPECT_EQ(docker.run_count(), 1u);
}

TEST(metrics, scrapes_at_once_share_one_collection_which_serves_the_next_second) {
    FakeEngine engine;
    FakeClocks clocks;
    TestServer server(make_routes(metrics_sources(realistic(), engine.socket_path(), &clocks)));
    // The fake clock stands still during the ten requests, so a late one finds the result just as
    // fresh as an early one, however slow the machine is. Whether a request joins the running
    // collection or takes its kept result, the daemon is asked once.
    auto answers = get_all_at_once(server.port(), std::vector<std::string>(10, "/metrics"));
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(read_scrape(a.body).has("nimbrel_container_pids{name=\"web\",id=\"4f2a9c1e07b3\"}"));
    }
    EXPECT_EQ(engine.requests("/containers/json"), 1u);
    EXPECT_EQ(engine.requests("/info"), 1u);
    // The two steps pin the limit to the millisecond: at one millisecond under the reuse time the
    // kept result still serves, and at exactly the reuse time the daemon is asked again.
    clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse) - 1ms);
    scrape_text(server.port());
    EXPECT_EQ(engine.requests("/containers/json"), 1u);
    clocks.advance(1ms);
    scrape_text(server.port());
    EXPECT_EQ(engine.requests("/containers/json"), 2u);
}

TEST(metrics, a_hung_daemon_costs_a_scrape_five_seconds_and_leaves_nothing_open) {
    FakeEngine engine;
    LogCapture log;
    // No fake clock here: what is measured is how long a scrape really takes.
    TestServer server(make_routes(metrics_sources(realistic(), engine.socket_path())));
    // The I/O threads' own descriptors first: their polling, and the files each keeps open; and the
    // event stream, open from the first collection on.
    for (const char* target :
         {"/api/ram", "/api/loadavg", "/api/uptime", "/api/cpu", "/api/disks", "/api/shares", "/api/network"})
        for (int i = 0; i < 4; ++i) http_get(server.port(), target);
    // A collection that works comes first, so that the event stream and its descriptor already
    // belong to the baseline count.
    EXPECT_EQ(read_scrape(scrape_text(server.port())).at("nimbrel_source_up{source=\"docker\"}"), 1);
    // The stream may open a little after the scrape's answer, so the test waits for it, at most
    // 100 times 10 ms, about a second.
    for (int i = 0; i < 100 && engine.event_streams() == 0; ++i) std::this_thread::sleep_for(10ms);
    const std::size_t descriptors = settled_descriptor_count();
    engine.set_fault(FakeEngine::Fault::hang, "/containers/");  // accepts, reads, never answers
    // The good result has to run out first. Within the reuse time the next scrape would be served
    // from it and would not notice the hung daemon.
    std::this_thread::sleep_for(kContainerFiguresReuse + 50ms);

    const auto start = std::chrono::steady_clock::now();
    // Written by the scraper thread and read after `join`, which orders the two accesses, so no
    // lock is needed.
    std::string text;
    std::thread scraper([&] {
        // The client waits longer than the service's bound.
        auto answer = parse_answer(
            raw_exchange(server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 15000));
        EXPECT_EQ(answer.status, 200);
        text = answer.body;
    });
    // Gives the scrape time to reach the daemon and be waiting for it when /api/uptime is asked.
    std::this_thread::sleep_for(200ms);
    // No I/O thread waits for the daemon meanwhile.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get(server.port(), "/api/uptime").status, 200);
    const auto uptime_took = std::chrono::steady_clock::now() - asked;
    scraper.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const Scrape scrape = read_scrape(text);
    std::cout << "a scrape against a daemon that never answers took " << took << " s; /api/uptime meanwhile "
              << std::chrono::duration<double, std::milli>(uptime_took).count() << " ms\n";
    // The lower bound shows that the scrape really waited for the daemon; the upper one leaves a
    // slow machine 3 s beyond the limit of 5 s.
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 8.0);
    EXPECT_LT(uptime_took, 1s);
    EXPECT_EQ(scrape.at("nimbrel_source_up{source=\"docker\"}"), 0);
    EXPECT_NEAR(scrape.at("nimbrel_source_duration_seconds{source=\"docker\"}"), 5, 0.5);
    // Without the list of containers the docker families are left out as a whole, the image count
    // too. The last test in this file has the other case, where the list arrives and just one
    // container's figures are missing.
    EXPECT_FALSE(scrape.help.count("nimbrel_docker_images"));
    EXPECT_TRUE(scrape.has("nimbrel_disk_ok{disk=\"disk1\"}"));  // the rest of the scrape is there
    EXPECT_EQ(error_messages(log), std::vector<std::string>{"Metrics source docker is failing: the Docker daemon at " +
                                                            engine.socket_path() + " did not answer within 5 s"});
    // The engine may notice a closed connection a little later than the service closes it, hence
    // the wait. The one connection that remains is the event stream.
    for (int i = 0; i < 100 && engine.open_connections() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine.open_connections(), 1u);
    EXPECT_EQ(engine.event_streams(), 1u);
    // The same count as before the hung scrape: a socket left open after the timeout would make it
    // larger.
    EXPECT_EQ(settled_descriptor_count(), descriptors);
}

TEST(metrics, a_nas_without_docker_has_no_docker_series_and_picks_up_a_daemon_whose_socket_appears) {
    FakeEngine engine;
    const std::string away = engine.socket_path() + ".away";
    // A listening Unix socket goes on listening when its file is renamed, but nobody can connect
    // by the old path. Moving the file away and back thus takes the daemon out of sight and
    // returns it without a restart.
    fs::rename(engine.socket_path(), away);  // no Docker here, for now
    LogCapture log;
    FakeClocks clocks;
    TestServer server(make_routes(metrics_sources(realistic(), engine.socket_path(), &clocks)));
    // The search covers the labels too, so even a nimbrel_source_up series for docker with the
    // value 0 fails: an absent daemon is not a failing one. The disks check at the end keeps an
    // empty scrape from passing.
    auto no_docker_series = [](const Scrape& scrape) {
        for (const auto& [series, value] : scrape.series) {
            if (series.starts_with("nimbrel_network_")) continue;  // interfaces such as docker0 are the machine's
            EXPECT_EQ(series.find("docker"), std::string::npos) << series;
            EXPECT_FALSE(series.starts_with("nimbrel_container_")) << series;
        }
        EXPECT_EQ(scrape.at("nimbrel_source_up{source=\"disks\"}"), 1);
    };
    for (int i = 0; i < 2; ++i) no_docker_series(read_scrape(scrape_text(server.port())));

    // The daemon's socket appears: the next scrape has its figures, with no wait for a kept result.
    fs::rename(away, engine.socket_path());
    // The clock has not moved since the scrapes without a daemon, so these figures can appear only
    // if the absence was not kept for the reuse time.
    const Scrape with_docker = read_scrape(scrape_text(server.port()));
    EXPECT_EQ(with_docker.at("nimbrel_source_up{source=\"docker\"}"), 1);
    EXPECT_TRUE(with_docker.has("nimbrel_container_state{name=\"web\",id=\"4f2a9c1e07b3\",state=\"running\"}"));

    // It goes away again (its daemon stopped): no alarm, one line (none for the first
    // absence: the service says so at start).
    fs::rename(engine.socket_path(), away);
    // Here the clock must move: the figures just collected would otherwise still be served,
    // although the socket is gone.
    clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
    for (int i = 0; i < 2; ++i) no_docker_series(read_scrape(scrape_text(server.port())));
    // Back to its own path before the engine, declared first, is destroyed last.
    fs::rename(away, engine.socket_path());
    // The log starts with the return, since the first absence adds no line, and the two scrapes of
    // the second absence share one.
    const std::vector<std::string> expected = {
        "Metrics source docker is on again",
        "Metrics source docker is off: there is no Docker daemon's socket at " + engine.socket_path(),
    };
    EXPECT_EQ(error_messages(log), expected);
}

TEST(metrics, a_collection_cut_short_keeps_the_containers_that_arrived_and_says_so_once) {
    const std::string db_stats = std::string("/containers/") + FakeEngine::kDbId + "/stats";
    // The fault is limited to the statistics of db, so the container list, web's statistics and
    // the daemon's own figures are still answered.
    FakeEngine engine(FakeEngine::Fault::hang, db_stats);
    LogCapture log;
    FakeClocks clocks;
    Sources sources = metrics_sources(realistic(), engine.socket_path(), &clocks);
    // A short limit spares the test the full 5 s in both rounds. It also shows in the logged
    // message, which gives the limit as 500 ms.
    sources.docker_api_limits.time_limit = 500ms;
    TestServer server(make_routes(sources));
    for (int i = 0; i < 2; ++i) {
        const Scrape scrape = read_scrape(scrape_text(server.port()));
        // The source counts as down although most of its figures are there, so a rule on this
        // series notices a partial collection.
        EXPECT_EQ(scrape.at("nimbrel_source_up{source=\"docker\"}"), 0);
        EXPECT_EQ(scrape.at("nimbrel_container_cpu_seconds_total{name=\"web\",id=\"4f2a9c1e07b3\"}"), 2.5);
        EXPECT_FALSE(scrape.has("nimbrel_container_cpu_seconds_total{name=\"db\",id=\"9b8e7d6c5a41\"}"));
        // The state of db does not depend on its statistics, so it is reported while its CPU
        // series is missing.
        EXPECT_EQ(scrape.at("nimbrel_container_state{name=\"db\",id=\"9b8e7d6c5a41\",state=\"running\"}"), 1);
        EXPECT_EQ(scrape.at("nimbrel_docker_images"), 14);
        // A whole reuse time passes between the rounds, so the second one collects again and fails
        // again; without this step the request count below would be 1.
        clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
    }
    EXPECT_EQ(engine.requests("/containers/json"), 2u);
    // Two cut-short collections, one line. It counts db as the 1 missing of 3; backup has ended
    // and is not missed for having no statistics.
    EXPECT_EQ(error_messages(log), std::vector<std::string>{"Metrics source docker is failing: the Docker daemon at " +
                                                            engine.socket_path() +
                                                            " did not answer within 500 ms: the figures of 1 of 3 "
                                                            "containers are missing"});
}
