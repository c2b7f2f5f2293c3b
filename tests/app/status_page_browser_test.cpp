// The status page in a real browser: the system's Chromium driven by
// playwright-core (tests/page, installed by ./test with npm ci), on real servers
// over fixture state files, the containers from the fake docker.
#include "tests/support/fake_docker.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Three containers, one stopped beside them.
const char* kStats = "\"0123456789ab,web,0.15%,45.2MiB / 15.5GiB,1.2kB / 0B,0B / 0B,12\"\n"
                     "\"123456789abc,db,1.02%,310.5MiB / 15.5GiB,15.3MB / 9.8MB,120MB / 4.1GB,35\"\n"
                     "\"23456789abcd,cache,0.00%,8.1MiB / 15.5GiB,648B / 0B,0B / 0B,4\"\n";
const char* kInfo = R"({"Containers":4,"ContainersRunning":3,"ContainersPaused":0,"ContainersStopped":1,)"
                    R"("Images":7,"Driver":"overlay2"})"
                    "\n";


namespace fs = std::filesystem;

// The 30-disk array as a NAS keeps it while the page is open: disk5 and disk6
// asleep (spundown="1", no temperature), the others reading and writing, their
// counts rising every second as the NAS system writes them (a file renamed over
// the last).
class LiveArray {
public:
    LiveArray() {
        fs::create_directories(dir_);
        for (const auto& entry : fs::directory_iterator(fixture_path("arraymgr/array_30_disks")))
            fs::copy_file(entry.path(), dir_ / entry.path().filename(), fs::copy_options::overwrite_existing);
        std::ifstream in(dir_ / "disks.ini");
        std::stringstream text;
        text << in.rdbuf();
        sections_ = split(text.str());
        write(0);
        writer_ = std::thread([this] {
            for (int second = 1; !stop_; ++second) {
                for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                write(second);
            }
        });
    }
    ~LiveArray() {
        stop_ = true;
        writer_.join();
        fs::remove_all(dir_);
    }
    std::string dir() const { return dir_.string() + "/"; }

private:
    struct Section {
        std::string name, text;
    };
    static std::vector<Section> split(const std::string& text) {
        std::vector<Section> sections;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("[\"")) sections.push_back({line.substr(2, line.find('"', 2) - 2), ""});
            if (!sections.empty()) sections.back().text += line + "\n";
        }
        return sections;
    }
    void write(int second) {
        std::string out;
        int n = 0;
        for (auto section : sections_) {
            const bool asleep = section.name == "disk5" || section.name == "disk6";
            if (asleep) {
                section.text = std::regex_replace(section.text, std::regex("spundown=\"0\""), "spundown=\"1\"");
                section.text = std::regex_replace(section.text, std::regex("\ntemp=\"[0-9]+\""), "\ntemp=\"*\"");
            } else {
                // disk n reads 10 n a second and writes n.
                ++n;
                auto add = [&](const char* key, long per_second) {
                    std::smatch m;
                    const std::regex re(std::string("\n") + key + "=\"([0-9]+)\"");
                    if (!std::regex_search(section.text, m, re)) return;
                    const long value = std::stol(m[1]) + per_second * second;
                    section.text = std::regex_replace(section.text, re, std::string("\n") + key + "=\"" + std::to_string(value) + "\"");
                };
                add("numReads", 10L * n);
                add("numWrites", n);
            }
            out += section.text;
        }
        const fs::path next = dir_ / "disks.ini.next";
        std::ofstream(next, std::ios::binary) << out;
        fs::rename(next, dir_ / "disks.ini");
    }

    fs::path dir_ = fs::temp_directory_path() / ("status_page_live_array_" + std::to_string(::getpid()));
    std::vector<Section> sections_;
    std::atomic<bool> stop_ = false;
    std::thread writer_;
};

std::string url(const TestServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
}

void expect_node_script(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all{std::string(PAGE_CHECK_DIR) + "/" + script};
    all.insert(all.end(), args.begin(), args.end());
    auto result = run_program("node", all, 170000);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::cout << result.out;  // the figures: bytes, requests, axe runs, screenshots
}

}  // namespace

class status_page_browser : public ::testing::Test {
protected:
    FakeDocker docker_;
    void SetUp() override {
        docker_.set("stats.out", kStats);
        docker_.set("info.out", kInfo);
    }
    // The state files of this fixture, the containers from the fake docker.
    Sources on(const std::string& state_dir) const {
        Sources sources = proc_fixture("normal");
        sources.state_dir = fixture_path("arraymgr/" + state_dir + "/");
        sources.docker = docker_.tool();
        return sources;
    }
};

// One browser for every fixture: what each page shows, its layout light and
// dark on a phone and a desktop (screenshots in build/test/artifacts/), the
// accessibility check, the bytes of the page, no request to another host.
TEST_F(status_page_browser, shows_each_fixture_as_its_routes_say) {
    Sources no_docker = on("health/healthy");
    no_docker.docker.program = "nimbrel-test-docker-not-installed";  // on no search path, as when docker is absent
    LiveArray live;
    Sources live_sources = on("array_30_disks");
    live_sources.state_dir = live.dir();
    TestServer array(make_routes(live_sources));
    TestServer problems(make_routes(on("health/several")));
    TestServer without_docker(make_routes(no_docker));
    TestServer without_shares(make_routes(on("health/no_shares_file")));
    // The daemon stopped, as Debian's docker tool tells it: stats on the error
    // stream, info inside its answer with status 0.
    FakeDocker stopped_daemon;
    const std::string unreachable =
        "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
    stopped_daemon.set("stats.err", unreachable + "\n");
    stopped_daemon.set("stats.status", "1");
    stopped_daemon.set("info.out", R"({"ServerErrors":[")" + unreachable + R"("],"ClientInfo":{"Debug":false}})");
    Sources daemon_stopped = on("health/healthy");
    daemon_stopped.docker = stopped_daemon.tool();
    TestServer with_daemon_stopped(make_routes(daemon_stopped));
    expect_node_script("check_status_page.js", {PAGE_ARTIFACTS, url(array), url(problems), url(without_docker),
                                                url(without_shares), url(with_daemon_stopped)});
}

// A minute open at the default refresh, then hidden, then seen again.
TEST_F(status_page_browser, left_open_reads_at_its_refresh_and_not_while_hidden) {
    TestServer array(make_routes(on("array_30_disks")));
    expect_node_script("open_a_minute.js", {url(array)});
}
