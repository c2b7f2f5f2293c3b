// GET /api/history against the real server, its history filled first.
#include "app/history_route.hpp"
#include "app/routes.hpp"
#include "http/gzip.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/floors.hpp"
#include "tests/support/history_fill.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace {

using namespace std::chrono_literals;

// The 30-disk array with an hour and a half of readings, three containers among them.
class history_route : public ::testing::Test {
protected:
    // Runs once for the whole suite. The tests share this server and only read from it, so their
    // order does not matter.
    static void SetUpTestSuite() {
        Sources sources = proc_fixture("normal");
        sources.state_dir = fixture_path("arraymgr/array_30_disks/");
        // A program name not expected to exist, so the containers in the answers are those of the
        // fill and not the machine's own.
        sources.docker.program = "nimbrel-test-docker-not-installed";
        sources.sample_interval = 1h;  // the first sampling only, at once: the answers stand still
        // Must come before the routes are made: they serve the history that is filled here, with
        // 1.5 hours of readings and three containers.
        nimbrel::testing::fill_history(sources, 1.5, 3);
        // Taken after the fill and before the server starts, so the one thing that can change it
        // is the sampler's first reading. Taken later, it might already include that reading, and
        // the wait below would run out.
        const auto filled = sources.history->version(HistoryRange::hour);
        server_ = new TestServer(make_routes(sources));
        // The sampler's first reading, at once, then none for an hour: the answers stand still from then on.
        for (int i = 0; i < 500 && sources.history->version(HistoryRange::hour) == filled; ++i)
            std::this_thread::sleep_for(10ms);
        // The wait ends on a new version or after 500 rounds of 10 ms, about 5 seconds; this tells
        // the two apart.
        ASSERT_NE(sources.history->version(HistoryRange::hour), filled) << "the sampler did not read";
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Returns a value, so a wrong status is reported with EXPECT and the body is parsed all the
    // same; a body that is not JSON then throws and fails the test.
    static boost::json::object get(const std::string& target) {
        const HttpResult result = http_get(server_->port(), target);
        EXPECT_EQ(result.status, 200) << target << ": " << result.body;
        return boost::json::parse(result.body).as_object();
    }
    // Keeps the order of the answer, which the test of the day compares.
    static std::vector<std::string> names(const boost::json::object& answer) {
        std::vector<std::string> out;
        for (const auto& series : answer.at("series").as_array())
            out.emplace_back(series.as_object().at("name").as_string());
        return out;
    }

    // Static, because the suite's set-up and tear-down are static and each test gets a fixture
    // object of its own.
    static TestServer* server_;
};
TestServer* history_route::server_ = nullptr;

TEST_F(history_route, the_hour_has_a_point_every_five_seconds_for_every_series) {
    // No parameters: the range falls back to the hour and every series is given.
    const auto answer = get("/api/history");
    EXPECT_EQ(answer.at("range").as_string(), "1h");
    EXPECT_EQ(answer.at("step_seconds").as_int64(), 5);
    // The history reaches back an hour and a half and the answer one hour, so it must start later
    // than what is kept.
    EXPECT_LT(answer.at("kept_since").as_int64(), answer.at("start").as_int64());
    const auto all = names(answer);
    // At least one series from each kind of source, so that a source that stopped feeding the
    // history is noticed by name.
    for (const char* name : {"cpu/percent", "memory/percent", "memory/used_bytes", "load/1m",
                             "network/eth0/receive_bytes_per_second", "network/bond0/transmit_bytes_per_second",
                             "disk/parity/temperature_celsius", "disk/parity/spun_down", "disk/disk1/reads_per_second",
                             "share/appdata/used_percent", "sensor/cpu_hottest/celsius", "container/app-1/memory_bytes",
                             "container/app-3/cpu_percent"})
        EXPECT_NE(std::ranges::find(all, name), all.end()) << name;
    // Virtual interfaces (a container engine's bridge and veths) are not kept.
    for (const auto& name : all) EXPECT_FALSE(name.starts_with("network/veth")) << name;
    // 3600 seconds at a step of 5 make 720 points. Every series must have them all, gaps included,
    // because a point's time follows from its place in the array.
    for (const auto& series : answer.at("series").as_array())
        EXPECT_EQ(series.as_object().at("values").as_array().size(), 720u) << series.as_object().at("name");
}

TEST_F(history_route, the_day_has_each_minutes_average_lowest_and_highest) {
    const auto answer = get("/api/history?range=24h&series=cpu/percent&series=disk/parity/spun_down");
    EXPECT_EQ(answer.at("range").as_string(), "24h");
    EXPECT_EQ(answer.at("step_seconds").as_int64(), 60);
    // Also fixes the order, on which taking the first series as cpu/percent below relies.
    EXPECT_EQ(names(answer), (std::vector<std::string>{"cpu/percent", "disk/parity/spun_down"}));
    const auto& cpu = answer.at("series").as_array()[0].as_object();
    EXPECT_EQ(cpu.at("unit").as_string(), "percent");
    const auto& avg = cpu.at("avg").as_array();
    // 89 and not 90: a span of 90 minutes that starts within a minute holds only 89 whole ones.
    ASSERT_GE(avg.size(), 89u);  // an hour and a half of finished minutes
    // The three arrays run in parallel, with one index standing for the same minute in each.
    EXPECT_EQ(cpu.at("min").as_array().size(), avg.size());
    EXPECT_EQ(cpu.at("max").as_array().size(), avg.size());
    for (std::size_t i = 0; i < avg.size(); ++i) {
        // A minute without readings is null, which cannot be turned into a number.
        if (avg[i].is_null()) continue;
        EXPECT_LE(cpu.at("min").as_array()[i].to_number<double>(), avg[i].to_number<double>());
        EXPECT_GE(cpu.at("max").as_array()[i].to_number<double>(), avg[i].to_number<double>());
    }
}

TEST_F(history_route, since_gives_the_points_after_it_and_none_when_there_are_none) {
    const auto whole = get("/api/history?series=load/1m");
    const std::int64_t start = whole.at("start").as_int64();
    // Point i lies at start + 5 * i, so this is the time of point 700. The bound is exclusive: the
    // answer starts at 701, and points 701 to 719 make the 19 expected below.
    const auto after = get("/api/history?series=load/1m&since=" + std::to_string(start + 700 * 5));
    EXPECT_EQ(after.at("start").as_int64(), start + 701 * 5);
    const auto& values = after.at("series").as_array()[0].as_object().at("values").as_array();
    EXPECT_EQ(values.size(), 19u);
    // One step past the last point, 719. That is no error: the series is still listed, with an
    // empty array.
    const auto none = get("/api/history?series=load/1m&since=" + std::to_string(start + 720 * 5));
    EXPECT_TRUE(none.at("series").as_array()[0].as_object().at("values").as_array().empty());
}

TEST_F(history_route, a_bad_query_is_a_400_naming_what_is_wrong) {
    // The second text is only a part of the expected message, the part that tells the caller which
    // value or parameter was wrong.
    struct Case {
        const char* query;
        const char* named;
    };
    // Some edges: twenty nines do not fit in 64 bits, while 253402300800 does and is refused all
    // the same. The byte FF never occurs in UTF-8, and C3 opens a two-byte character that is cut
    // short here. A misspelt parameter is refused, as ignoring it would quietly answer for the
    // default range.
    for (const Case& c : {Case{"range=2h", "\"2h\""},
                          Case{"range=-1h", "\"-1h\""},
                          Case{"range=1h&range=24h", "range is given more than once"},
                          Case{"range=%FF", "not UTF-8"},
                          Case{"since=-5", "\"-5\""},
                          Case{"since=99999999999999999999", "\"99999999999999999999\""},
                          Case{"since=253402300800", "\"253402300800\""},
                          Case{"since=1.5", "\"1.5\""},
                          Case{"since=", "\"\""},
                          Case{"since=1&since=2", "since is given more than once"},
                          Case{"series=nope/x", "Unknown series \"nope/x\""},
                          Case{"series=cpu/percent&series=cpu/percent", "asked more than once"},
                          Case{"series=", "empty series"},
                          Case{"series=caf%C3", "not UTF-8"},
                          Case{"rnage=24h", "Unknown parameter \"rnage\""}}) {
        SCOPED_TRACE(c.query);
        const HttpResult result = http_get(server_->port(), std::string("/api/history?") + c.query);
        EXPECT_EQ(result.status, 400);
        // Plain auto makes a copy, which is needed: the parsed document is a temporary and is gone
        // after this statement.
        const auto detail = boost::json::parse(result.body).as_object().at("detail").as_string();
        EXPECT_NE(std::string_view(detail).find(c.named), std::string_view::npos) << detail;
    }
}

TEST_F(history_route, is_gzip_compressed_for_a_client_that_takes_it) {
    // A large answer with all series and a smaller one with a single series, since both have to be
    // compressed.
    for (const char* target : {"/api/history?range=24h", "/api/history?series=cpu/percent"}) {
        SCOPED_TRACE(target);
        const std::string plain = http_get(server_->port(), target).body;
        // Sent raw, so the test sets the header itself and receives the body still compressed.
        const HttpResult zipped = parse_answer(raw_exchange(
            server_->port(), std::string("GET ") + target +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(zipped.status, 200);
        EXPECT_EQ(zipped.headers.at("content-encoding"), "gzip");
        EXPECT_EQ(zipped.headers.at("vary"), "Accept-Encoding");
        // Two separate requests can be compared byte for byte only because the sampler adds
        // nothing between them.
        EXPECT_EQ(gunzip(zipped.body), plain);
        EXPECT_LT(zipped.body.size(), plain.size());
    }
}

TEST_F(history_route, is_described_with_its_parameters) {
    const auto description = get("/openapi.json");
    // A reference into the description above, which therefore has to stay a named variable. A path
    // or method that is not described makes at() throw, which fails the test.
    const auto& operation = description.at("paths").as_object().at("/api/history").as_object().at("get").as_object();
    std::vector<std::string> parameters;
    for (const auto& p : operation.at("parameters").as_array())
        parameters.emplace_back(p.as_object().at("name").as_string());
    // The order is compared as well as the names.
    EXPECT_EQ(parameters, (std::vector<std::string>{"range", "series", "since"}));
    EXPECT_TRUE(operation.at("responses").as_object().contains("400"));
}

}  // namespace
