// Reading the Docker daemon's API answers into figures.
#include "containers/engine/engine_answers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/floors.hpp"

namespace {

// The id has 32 characters, longer than the 12 that figures keep, so a test can see it cut. Id and
// name reach the stats figures from this listing, as the stats texts below carry neither.
const ContainerListing kWeb{"4f2a9c1e07b3d2e5f6a7b8c9d0e1f2a3", "web", "running", "nginx"};

}  // namespace

// Usage less cache: 1000 - 300 = 700 by the v1 name, 1000 - 100 = 900 by the v2 one. In the third
// row 1000 is not below the usage of 1000, so inactive_file is tried next and gives 900; in the
// fourth 2000 is too large and nothing else is left, so the plain 1000 stands.
TEST(engine_answers, memory_use_leaves_out_the_inactive_page_cache_as_the_docker_tool_does) {
    struct {
        const char* memory_stats;
        std::optional<double> usage;
    } cases[] = {
        // cgroup v1 names it total_inactive_file (and has inactive_file too, for the cgroup alone).
        {R"({"usage":1000,"limit":4000,"stats":{"total_inactive_file":300,"inactive_file":100}})", 700},
        // cgroup v2 has inactive_file only.
        {R"({"usage":1000,"limit":4000,"stats":{"inactive_file":100}})", 900},
        // A cache figure at or above the usage is not taken: the next one is, or none.
        {R"({"usage":1000,"limit":4000,"stats":{"total_inactive_file":1000,"inactive_file":100}})", 900},
        {R"({"usage":1000,"limit":4000,"stats":{"inactive_file":2000}})", 1000},
        {R"({"usage":1000,"limit":4000,"stats":{}})", 1000},
        // No memory figures at all (a container that has just stopped): no series.
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case holds just the value of memory_stats; the wrapping makes it a whole answer,
        // closed by the last brace.
        auto figures = read_container_stats(kWeb, std::string(R"({"memory_stats":)") + c.memory_stats + "}");
        // An expected std::nullopt matches an empty figure and not a 0, so a container without
        // memory figures cannot pass as one that uses no memory.
        EXPECT_EQ(figures.memory_usage_bytes, c.usage) << c.memory_stats;
        // The limit is checked where a usage is expected; the row without memory figures claims
        // nothing about it.
        if (c.usage) EXPECT_EQ(figures.memory_limit_bytes, 4000) << c.memory_stats;
    }
}

// Operation names come as "Read" and "Write" or in lower case, so matching must ignore case. The
// "Total" row repeats 4096 + 8192 = 12288 and must stay out of both sums.
TEST(engine_answers, counters_are_summed_over_networks_and_block_devices_of_either_cgroup_version) {
    auto figures = read_container_stats(kWeb, R"({
        "cpu_stats":{"cpu_usage":{"total_usage":2500000000}},
        "pids_stats":{"current":7},
        "networks":{"eth0":{"rx_bytes":1000,"tx_bytes":600},"eth1":{"rx_bytes":200,"tx_bytes":48}},
        "blkio_stats":{"io_service_bytes_recursive":[
            {"major":8,"minor":0,"op":"Read","value":4096},{"major":8,"minor":16,"op":"read","value":1},
            {"major":8,"minor":0,"op":"Write","value":8192},{"major":8,"minor":16,"op":"write","value":2},
            {"major":8,"minor":0,"op":"Total","value":12288}]}})");
    // The first 12 characters of the listing's id, the short form that the docker tool prints.
    EXPECT_EQ(figures.id, "4f2a9c1e07b3");
    EXPECT_EQ(figures.name, "web");
    // The daemon counts processor time in nanoseconds: 2500000000 / 1e9 = 2.5 seconds.
    EXPECT_DOUBLE_EQ(figures.cpu_seconds, 2.5);
    // eth0 and eth1 together: 1000 + 200 received, and 600 + 48 = 648 sent.
    EXPECT_EQ(figures.network_receive_bytes, 1200);
    EXPECT_EQ(figures.network_transmit_bytes, 648);
    // 4096 from device 8:0 and 1 from 8:16. The tiny second value shows in the last digit if the
    // lower-case row is missed; writes work the same way, 8192 + 2.
    EXPECT_EQ(figures.block_read_bytes, 4097);
    EXPECT_EQ(figures.block_write_bytes, 8194);
    EXPECT_EQ(figures.pids, 7);
}

TEST(engine_answers, a_container_without_networks_or_block_io_counts_zero) {
    // --network none and a daemon that lists no block devices: "null", or nothing.
    auto figures = read_container_stats(kWeb, R"({"blkio_stats":{"io_service_bytes_recursive":null}})");
    EXPECT_EQ(figures.network_receive_bytes, 0);
    EXPECT_EQ(figures.block_read_bytes, 0);
    EXPECT_EQ(figures.cpu_seconds, 0);
    // Unlike the counters, a missing process count stays unset instead of turning into 0.
    EXPECT_FALSE(figures.pids);
}

TEST(engine_answers, the_list_gives_ids_and_first_names_without_their_slash) {
    // "/alias" is dropped because the first name is the one used. The second entry has no name at
    // all, which gives an empty name and does not fail the list.
    auto list = read_container_list(R"([{"Id":"abc","Names":["/web","/alias"]},{"Id":"def","Names":[]}])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "abc");
    EXPECT_EQ(list[0].name, "web");
    EXPECT_EQ(list[1].name, "");
}

TEST(engine_answers, the_daemon_info_gives_counts_and_facts_with_defaults) {
    auto info = read_daemon_info(
        R"({"ContainersRunning":2,"ContainersPaused":1,"ContainersStopped":3,"Images":14,"Driver":"overlay2","ServerVersion":"24.0.7"})");
    EXPECT_EQ(info.running, 2);
    EXPECT_EQ(info.paused, 1);
    EXPECT_EQ(info.stopped, 3);
    EXPECT_EQ(info.images, 14);
    EXPECT_EQ(info.storage_driver, "overlay2");
    EXPECT_EQ(info.server_version, "24.0.7");
    // An empty object is a readable answer whose missing counts become 0 and missing texts "". An
    // empty body is different: the failure test below expects an exception for it.
    auto bare = read_daemon_info("{}");
    EXPECT_EQ(bare.running, 0);
    EXPECT_EQ(bare.storage_driver, "");
}

TEST(engine_answers, what_cannot_be_read_is_a_failure_that_says_what) {
    struct {
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {[] { read_container_list("not json"); }, "the container list is not JSON"},
        {[] { read_container_list(R"({"Id":"abc"})"); }, "the container list is not a JSON array"},
        {[] { read_container_list(R"([{"Names":["/web"]}])"); }, "a container of the list has no Id"},
        {[] { read_container_stats(kWeb, "[1]"); }, "the stats of container web is not a JSON object"},
        {[] { read_daemon_info(""); }, "the daemon's info is not JSON"},
    };
    // The cases cover text that is no JSON, JSON of the wrong outer type, and a list entry without
    // the Id it needs.
    for (const auto& c : cases) {
        try {
            c.read();
            // ADD_FAILURE records the miss without throwing, so the remaining cases still run. An
            // exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "no failure for: " << c.message;
        } catch (const std::runtime_error& e) {
            // Compared as a beginning, which leaves room for details after the fixed words.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
        }
    }
}

TEST(engine_answers, an_inspection_gives_state_health_restarts_and_how_the_container_last_ended) {
    // This listing disagrees with the inspection below on purpose: "exited" against "restarting",
    // and "nginx:1.25" against "other". The inspection decides the state, the listing the image.
    const ContainerListing listed{"4f2a9c1e07b3d2e5f6a7b8c9d0e1f2a3", "web", "exited", "nginx:1.25"};
    auto status = read_container_inspect(listed, R"({"RestartCount":4,"Config":{"Image":"other"},
        "State":{"Status":"restarting","OOMKilled":true,"ExitCode":137,"StartedAt":"2026-12-17T08:35:25.5Z",
                 "Health":{"Status":"unhealthy","FailingStreak":3}}})");
    EXPECT_EQ(status.id, "4f2a9c1e07b3");
    EXPECT_EQ(status.image, "nginx:1.25");  // the list's, as it was given
    EXPECT_EQ(status.state, "restarting");
    EXPECT_EQ(status.health, "unhealthy");
    EXPECT_EQ(status.restart_count, 4);
    EXPECT_TRUE(status.oom_killed);
    EXPECT_EQ(status.exit_code, 137);
    // 08:35:25 is 1797496525, and the fraction adds 0.5, which a double holds exactly, so plain
    // equality works.
    EXPECT_EQ(status.started_seconds, 1797496525.5);

    // No health check (no Health, or "none"), never started, no image in the list.
    for (const char* health : {"", R"(,"Health":{"Status":"none"})"}) {
        // The health text is spliced in after StartedAt, inside State. RestartCount and OOMKilled
        // are left out as well, to show that they read as 0 and false.
        auto plain = read_container_inspect({"c0ffee", "job", "created", ""},
                                            std::string(R"({"Config":{"Image":"busybox"},"State":{"Status":"created",)"
                                                        R"("StartedAt":"0001-01-01T00:00:00Z")") +
                                                health + "}}");
        EXPECT_EQ(plain.health, "") << health;
        // The listing's image is empty here, so the one in Config takes its place.
        EXPECT_EQ(plain.image, "busybox");
        EXPECT_EQ(plain.started_seconds, std::nullopt);
        EXPECT_FALSE(plain.oom_killed);
        EXPECT_EQ(plain.restart_count, 0);
    }
    // Valid JSON without a State is a failure, whereas single fields missing inside State fall
    // back to defaults.
    EXPECT_THROW(read_container_inspect(listed, R"({"Id":"x"})"), std::runtime_error);
    EXPECT_THROW(read_container_inspect(listed, "not json"), std::runtime_error);
}

TEST(engine_answers, the_daemons_times_read_as_unix_seconds) {
    struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-17T08:35:25Z", 1797496525},
        {"2026-12-17T08:35:25.250000000Z", 1797496525.25},
        {"2026-12-17T09:35:25+01:00", 1797496525},
        {"2026-12-17T03:35:25.5-05:00", 1797496525.5},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"0001-01-01T00:00:00Z", std::nullopt},  // the zero time: never
        {"", std::nullopt},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-12-17T08:35:25", std::nullopt},
        {"2026-12-17T08:35:25Zjunk", std::nullopt},
    };
    // Offsets are taken off to reach UTC: 09:35:25 at +01:00 and 03:35:25 at -05:00 are both
    // 08:35:25Z. 29 February 2024 exists and 30 February 2026 does not; a time without a zone or
    // with text after it is refused too. The first row must give a real 0, not an empty value.
    for (const auto& c : cases) EXPECT_EQ(unix_seconds_of(c.text), c.seconds) << c.text;
}

TEST(engine_answers, the_list_gives_every_container_with_its_state_and_image) {
    auto list = read_container_list(R"([{"Id":"abc","Names":["/web"],"State":"running","Image":"nginx"},
                                        {"Id":"def","Names":["/job"],"State":"exited"}])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].state, "running");
    EXPECT_EQ(list[0].image, "nginx");
    EXPECT_EQ(list[1].name, "job");
    EXPECT_EQ(list[1].state, "exited");
    // A missing image reads as empty, the very value that makes the inspection's reader turn to
    // Config.
    EXPECT_EQ(list[1].image, "");
}
