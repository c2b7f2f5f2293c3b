// The status page in a real browser: the system's Chromium driven by
// playwright-core (tests/page, installed by ./test with npm ci), on real servers
// over fixture state files, the containers from the fake docker.
#include "tests/support/fake_docker.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace {

// Three containers, one stopped beside them.
const char* kStats = "\"0123456789ab,web,0.15%,45.2MiB / 15.5GiB,1.2kB / 0B,0B / 0B,12\"\n"
                     "\"123456789abc,db,1.02%,310.5MiB / 15.5GiB,15.3MB / 9.8MB,120MB / 4.1GB,35\"\n"
                     "\"23456789abcd,cache,0.00%,8.1MiB / 15.5GiB,648B / 0B,0B / 0B,4\"\n";
const char* kInfo = R"({"Containers":4,"ContainersRunning":3,"ContainersPaused":0,"ContainersStopped":1,)"
                    R"("Images":7,"Driver":"overlay2"})"
                    "\n";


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
    TestServer array(make_routes(on("array_30_disks")));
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
