// The status page's history panel in the system's Chromium (tests/page), on the
// service itself started with its history filled with hours of readings
// (tests/support: history_fed_service), so the page opens with history drawn.
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

TEST(status_page_history, opens_with_the_last_hour_drawn_and_switches_to_a_day) {
    ServiceProcess service(HISTORY_FED_SERVICE, {"--web.listen-address=127.0.0.1:0", "--fed-hours", "26"});
    ASSERT_TRUE(service.started()) << "cannot start " << HISTORY_FED_SERVICE;
    const int port = listening_port(service.wait_for_line("Listening on", 60000));
    ASSERT_GT(port, 0) << "the fed service did not listen:\n" << service.err();
    auto result = run_program("node", {std::string(PAGE_CHECK_DIR) + "/check_history.js", PAGE_ARTIFACTS,
                                       "http://127.0.0.1:" + std::to_string(port)},
                              170000);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::cout << result.out;  // the figures: bytes, axe runs, screenshots
}
