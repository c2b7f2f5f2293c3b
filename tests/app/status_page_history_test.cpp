// The status page's history panel in the system's Chromium (tests/page), on the
// service itself started with a day of readings already in its history
// (tests/support/history_fed_service), over the 30-disk array's state files and
// the fake docker, so the page opens with history drawn.
#include "tests/support/fake_docker.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

TEST(status_page_history, opens_with_the_last_hour_drawn_and_switches_to_a_day) {
    FakeDocker docker;
    docker.set("stats.out", "\"0123456789ab,web,0.15%,45.2MiB / 15.5GiB,1.2kB / 0B,0B / 0B,12\"\n");
    docker.set("info.out", R"({"Containers":1,"ContainersRunning":1,"ContainersPaused":0,"ContainersStopped":0,"Images":1})" "\n");
    ServiceProcess service(HISTORY_FED_SERVICE,
                           {"--web.listen-address=127.0.0.1:0", "--fed-hours", "24", "--fed-containers", "6",
                            "--fed-fixtures", fixture_path("arraymgr/array_30_disks"), "--fed-docker", docker.tool().program});
    ASSERT_TRUE(service.started()) << "cannot start " << HISTORY_FED_SERVICE;
    const int port = listening_port(service.wait_for_line("Listening on", 60000));
    ASSERT_GT(port, 0) << "the fed service did not listen:\n" << service.err();
    auto result = run_program("node", {std::string(PAGE_CHECK_DIR) + "/check_history.js", PAGE_ARTIFACTS,
                                       "http://127.0.0.1:" + std::to_string(port)},
                              170000);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::cout << result.out;  // the figures: bytes, axe runs, screenshots
}
