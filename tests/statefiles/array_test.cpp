// GET /api/array and the disks' sleep and activity in /metrics, from fixture
// state files; the rates from the sampler on a clock the test moves.
#include "tests/support/http_client.hpp"
#include "tests/support/scrape.hpp"
#include "tests/support/test_server.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "tests/support/floors.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

Sources state_fixture(const std::string& dir) {
    Sources sources;
    sources.state_dir = dir;
    sources.sample_interval = 1h;  // one reading: no rates
    return sources;
}

}  // namespace

TEST(array_route, answers_each_disks_sleep_and_activity_with_nulls_for_what_the_file_does_not_say) {
    TestServer server(make_routes(state_fixture(fixture_path("arraymgr/activity/"))));
    auto answer = http_get(server.port(), "/api/array");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    // Spliced into every disk below: with a single reading there is no interval to take a rate
    // over, so both rates are null and not 0, which would claim an idle disk.
    const std::string no_rates = R"("reads_per_second":null,"writes_per_second":null,)";
    // The body is compared as one string, so the disks' order, the key order and the absence of
    // the flash are checked together with the values.
    EXPECT_EQ(answer.body,
              // asleep: no temperature ("*"), its counts as the file keeps them
              R"([{"name":"parity","spun_down":true,"temperature_celsius":null,"reads_total":1893312,)"
              R"("writes_total":40591,)" + no_rates + R"("status":"DISK_OK","errors":0},)"
              R"({"name":"disk1","spun_down":false,"temperature_celsius":36,"reads_total":81204455,)"
              R"("writes_total":3302211,)" + no_rates + R"("status":"DISK_OK","errors":0},)"
              // spundown "x", reads -5, writes past 2^63 - 1
              R"({"name":"disk2","spun_down":null,"temperature_celsius":41,"reads_total":null,)"
              R"("writes_total":null,)" + no_rates + R"("status":"DISK_DSBL","errors":3},)"
              // the keys missing, temp not a number, the name cleaned of its quotes
              R"({"name":"disk3","spun_down":null,"temperature_celsius":null,"reads_total":null,)"
              R"("writes_total":null,)" + no_rates + R"("status":"DISK_OK","errors":0},)"
              // asleep with a temperature: none while it sleeps; writes "1.5"
              R"({"name":"disk4","spun_down":true,"temperature_celsius":null,"reads_total":12,)"
              R"("writes_total":null,)" + no_rates + R"("status":"DISK_OK","errors":0}])")
        << "(the flash of size 0 is not a disk the disk routes list)";
}

TEST(array_route, the_scrape_has_the_same_disks_sleep_and_counts) {
    TestServer server(make_routes(state_fixture(fixture_path("arraymgr/activity/"))));
    const Scrape scrape = read_scrape(http_get(server.port(), "/metrics").body);
    // A value the file does not give must leave its series out of the scrape, where the JSON route
    // answers null. For spun_down this keeps three states apart: parity is 1, disk1 is 0, and
    // disk2, whose state is unknown, has no series.
    const struct {
        const char* series;
        std::optional<double> value;  // none: absent
    } cases[] = {
        {R"(nimbrel_disk_spun_down{disk="parity"})", 1},
        {R"(nimbrel_disk_spun_down{disk="disk1"})", 0},
        {R"(nimbrel_disk_spun_down{disk="disk2"})", std::nullopt},
        {R"(nimbrel_disk_reads_total{disk="parity"})", 1893312},
        {R"(nimbrel_disk_writes_total{disk="disk1"})", 3302211},
        {R"(nimbrel_disk_reads_total{disk="disk2"})", std::nullopt},
        {R"(nimbrel_disk_writes_total{disk="disk2"})", std::nullopt},
        {R"(nimbrel_disk_reads_total{disk="disk3"})", std::nullopt},
        {R"(nimbrel_disk_reads_total{disk="disk4"})", 12},
        {R"(nimbrel_disk_temperature_celsius{disk="disk1"})", 36},
        {R"(nimbrel_disk_spun_down{disk="flash"})", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value)
            EXPECT_EQ(scrape.at(c.series), *c.value) << c.series;
        else
            EXPECT_FALSE(scrape.has(c.series)) << c.series;
    }
    EXPECT_EQ(scrape.type.at("nimbrel_disk_reads_total"), "counter");
    EXPECT_EQ(scrape.type.at("nimbrel_disk_spun_down"), "gauge");
}

TEST(array_route, a_30_disk_array_lists_the_disks_of_the_disk_routes) {
    TestServer server(make_routes(state_fixture(fixture_path("arraymgr/array_30_disks/"))));
    const auto array = json::parse(http_get(server.port(), "/api/array").body).as_array();
    const auto disks = json::parse(http_get(server.port(), "/api/disks").body).as_object();
    // The loop below steps through both lists with one index, so unequal sizes must stop the test
    // here. A Boost.JSON object iterates in the order its keys were parsed, so the loop also
    // checks that both routes list the disks in the same order.
    ASSERT_EQ(array.size(), disks.size());
    std::size_t i = 0;
    for (const auto& [name, disk] : disks) {
        EXPECT_EQ(array[i].at("name").as_string(), name);
        EXPECT_EQ(array[i].at("status"), disk.at("status"));
        EXPECT_EQ(array[i].at("errors"), disk.at("errors"));
        ++i;
    }
}

TEST(array_route, a_missing_or_unreadable_disks_file_answers_as_the_disk_routes) {
    for (const char* fixture : {"missing", "unreadable"}) {
        TestServer server(make_routes(state_fixture(fixture_path(std::string("arraymgr/") + fixture + "/"))));
        const auto array = http_get(server.port(), "/api/array");
        const auto disks = http_get(server.port(), "/api/disks");
        EXPECT_EQ(array.status, disks.status) << fixture;
        EXPECT_EQ(array.body, disks.body) << fixture;
        // Equal answers alone would also pass if both routes answered 200; this bound makes sure
        // that both are errors.
        EXPECT_GE(array.status, 404) << fixture;
    }
}

// The sampler reads every 200 ms, its clock 5 s on at each reading: the rates are exact.
TEST(array_route, the_rates_are_over_the_samplers_last_interval_and_none_across_a_reset) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("array-rates-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write_counts = [&](const std::string& reads, const std::string& writes) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the rename. The rename replaces disks.ini in one step, so the sampler, which
        // reads while the test writes, finds the old counts or the new ones and no half-written
        // file.
        std::ofstream(dir / "disks.ini.new") << "[\"disk1\"]\nsize=\"100\"\nstatus=\"DISK_OK\"\nnumReads=\"" << reads
                                             << "\"\nnumWrites=\"" << writes << "\"\nnumErrors=\"0\"\n";
        fs::rename(dir / "disks.ini.new", dir / "disks.ini");
    };
    write_counts("1000", "1000");
    // Held by pointer so that copies of the clock function share one count, and atomic so that
    // another thread may call it. Each call gives a time 5 s after the last (5 s, 10 s, 15 s),
    // however long the 200 ms really took.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    Sources sources = state_fixture(dir.string());
    sources.sample_interval = 200ms;
    sources.sample_clock = [ticks] { return std::chrono::steady_clock::time_point(5s * ++*ticks); };
    TestServer server(make_routes(sources));
    auto rates = [&] {
        const auto disk = json::parse(http_get(server.port(), "/api/array").body).at(0);
        return std::pair{disk.at("reads_per_second"), disk.at("writes_per_second")};
    };
    // Asks every 5 ms, for at most 3 s, until `done(rates)`; every answer is checked by `each`.
    auto poll = [&](auto done, auto each) {
        for (int i = 0; i < 600; ++i) {
            const auto now = rates();
            each(now);
            if (done(now)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    auto never_negative = [](const std::pair<json::value, json::value>& now) {
        // Null is allowed, a negative is not: a plain difference across the reset below would give
        // (10 - 1500) / 5 = -298.
        for (const json::value& rate : {now.first, now.second}) {
            if (!rate.is_null()) {
                EXPECT_GE(rate.to_number<double>(), 0);
            }
        }
    };
    // Built from a double because JSON values of a floating and an integer kind do not compare
    // equal: an integer 0 would not match a rate of 0.0.
    const json::value zero(0.0);
    // Waiting for this first 0 means that the counts of 1000 have been read before they change;
    // otherwise the step to 1500 might never appear as a rate.
    EXPECT_TRUE(poll([&](const auto& now) { return now.first == zero && now.second == zero; }, never_negative))
        << "unchanged counts: a rate of 0 once two readings exist";

    write_counts("1500", "1010");
    std::pair<json::value, json::value> seen;
    EXPECT_TRUE(poll(
        [&](const auto& now) {
            // The answer that ended the poll is kept, because the rate of 100 lasts for one
            // interval only: the next reading finds 1500 again and the rate is back to 0, so
            // asking anew could miss it.
            seen = now;
            return now.first != zero;
        },
        never_negative));
    EXPECT_EQ(seen.first, json::value(100.0)) << "500 reads over 5 s";
    EXPECT_EQ(seen.second, json::value(2.0)) << "10 writes over 5 s";

    // The reads drop from 1500 to 10, which gives null for that interval; the next one compares 10
    // with 10 and gives 0.
    write_counts("10", "1010");  // the NAS system reset its counts
    EXPECT_TRUE(poll([](const auto& now) { return now.first.is_null(); }, never_negative))
        << "an interval across the reset has no rate";
    EXPECT_TRUE(poll([&](const auto& now) { return now.first == zero; }, never_negative)) << "and then rates again";
    fs::remove_all(dir);
}
