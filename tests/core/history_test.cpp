// The history's rings and minutes on clocks the test moves.
#include "core/history.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "tests/support/floors.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Value = std::optional<double>;

// A history with small rings (6 steps, 3 minutes of 2 steps each: a 30 s step)
// and the two clocks, moved by the test.
struct Clocked {
    History history;
    std::chrono::steady_clock::time_point steady{1000s};
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1'800'000'000)};

    explicit Clocked(HistoryLimits limits = {.step = 30s, .recent_points = 6, .minutes = 3})
        : history(limits) {}

    // One step on: both clocks move by it, the wall clock also by `wall_jump`.
    void step(std::vector<HistoryReading> readings, std::chrono::seconds wall_jump = 0s,
              SeriesPace pace = SeriesPace::every_step) {
        history.record(steady, wall, pace, readings);
        steady += history.limits().step;
        wall += history.limits().step + wall_jump;
    }
    void step(Value value, std::chrono::seconds wall_jump = 0s) { step({{"a/x", "percent", value}}, wall_jump); }

    boost::json::object answer(HistoryQuery query = {}) const {
        auto answer = history.answer(query);
        EXPECT_EQ(answer.unknown_series, "");
        return boost::json::parse(answer.json).as_object();
    }
};

std::vector<Value> values(const boost::json::object& answer, std::string_view member = "values",
                          std::size_t series = 0) {
    std::vector<Value> out;
    for (const auto& v : answer.at("series").as_array()[series].as_object().at(member).as_array())
        out.push_back(v.is_null() ? Value() : Value(v.to_number<double>()));
    return out;
}

TEST(history, the_hour_ring_keeps_its_last_points_past_wrapping_around) {
    Clocked c;
    for (int i = 1; i <= 9; ++i) c.step(Value(i));
    const auto answer = c.answer();
    EXPECT_EQ(values(answer), (std::vector<Value>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(answer.at("step_seconds").as_int64(), 30);
    EXPECT_EQ(answer.at("kept_since").as_int64(), 1'800'000'000);
    EXPECT_EQ(answer.at("start").as_int64(), 1'800'000'000 + 3 * 30);
    EXPECT_EQ(answer.at("range").as_string(), "1h");
    EXPECT_EQ(answer.at("series").as_array()[0].as_object().at("unit").as_string(), "percent");
}

TEST(history, gaps_stay_gaps_whether_failed_or_not_named) {
    Clocked c;
    c.step(Value(1));
    c.step(Value());                  // the reading failed
    c.step({{"b/y", "load", 2.0}});   // a/x not read at all
    c.step(Value(4));
    EXPECT_EQ(values(c.answer()), (std::vector<Value>{1, {}, {}, 4}));
    // b/y appeared at the third step: a gap before, a gap after.
    EXPECT_EQ(values(c.answer({.series = {"b/y"}})), (std::vector<Value>{{}, {}, 2, {}}));
}

TEST(history, each_minute_holds_the_average_lowest_and_highest_of_its_readings) {
    Clocked c;
    // Minutes of two steps: {1, 5}, {gap, 3}, {gap, gap}, {7, 2}, then one step into the next.
    for (Value v : {Value(1), Value(5), Value(), Value(3), Value(), Value(), Value(7), Value(2), Value(9)}) c.step(v);
    const auto day = c.answer({.range = HistoryRange::day});
    EXPECT_EQ(day.at("step_seconds").as_int64(), 60);
    // Three minutes kept; the first has wrapped away; the unfinished one is not given.
    EXPECT_EQ(day.at("start").as_int64(), 1'800'000'000 + 60);
    EXPECT_EQ(values(day, "avg"), (std::vector<Value>{3, {}, 4.5}));
    EXPECT_EQ(values(day, "min"), (std::vector<Value>{3, {}, 2}));
    EXPECT_EQ(values(day, "max"), (std::vector<Value>{3, {}, 7}));
}

TEST(history, a_series_read_once_a_minute_has_its_reading_as_average_and_no_lowest_or_highest) {
    Clocked c;
    c.step({{"c/m", "bytes", 100.0}}, 0s, SeriesPace::once_a_minute);
    c.step({}, 0s, SeriesPace::once_a_minute);
    c.step({{"c/m", "bytes", 300.0}}, 0s, SeriesPace::once_a_minute);
    c.step({}, 0s, SeriesPace::once_a_minute);
    c.step({}, 0s, SeriesPace::once_a_minute);
    const auto day = c.answer({.range = HistoryRange::day});
    EXPECT_EQ(values(day, "avg"), (std::vector<Value>{100, 300}));
    const auto& series = day.at("series").as_array()[0].as_object();
    EXPECT_FALSE(series.contains("min"));
    EXPECT_FALSE(series.contains("max"));
    EXPECT_EQ(values(c.answer()), (std::vector<Value>{100, {}, 300, {}, {}}));
}

// The lowest and highest are left out only when every minute given has them equal to its average.
TEST(history, the_day_leaves_out_lowest_and_highest_only_where_they_say_nothing_more) {
    struct Case {
        const char* name;
        std::vector<Value> readings;  // two a minute; the last begins an unfinished minute
        std::optional<HistoryQuery> query;
        bool spread;
    };
    const std::int64_t t0 = 1'800'000'000;
    const Case cases[] = {
        {"steady", {4, 4, 4, 4, 4}, {}, false},
        {"steady with gaps", {4, {}, {}, {}, 4, 4, 9}, {}, false},
        {"apart in one minute", {4, 4, 4, 5, 4}, {}, true},
        {"apart only before since", {4, 5, 4, 4, 4}, HistoryQuery{.range = HistoryRange::day, .since = t0 + 59}, false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Clocked c;
        for (Value v : one.readings) c.step(v);
        const auto day = c.answer(one.query.value_or(HistoryQuery{.range = HistoryRange::day}));
        const auto& series = day.at("series").as_array()[0].as_object();
        EXPECT_EQ(series.contains("min"), one.spread);
        EXPECT_EQ(series.contains("max"), one.spread);
        if (one.spread) {
            EXPECT_EQ(values(day, "max"), (std::vector<Value>{4, 5}));
        }
    }
}

TEST(history, a_wall_clock_stepped_back_or_forward_moves_the_times_not_the_readings) {
    struct Case {
        const char* name;
        std::chrono::seconds jump;
    };
    for (const Case& jump : {Case{"back an hour", -1h}, Case{"forward a day", 24h}}) {
        SCOPED_TRACE(jump.name);
        Clocked c;
        c.step(Value(1));
        c.step(Value(2));
        c.step(Value(3), jump.jump);  // the clock jumps after this reading
        c.step(Value(4));
        c.step(Value(5));
        const auto answer = c.answer();
        // In order, each once, none lost; the times follow the wall clock as it is now.
        EXPECT_EQ(values(answer), (std::vector<Value>{1, 2, 3, 4, 5}));
        EXPECT_EQ(answer.at("start").as_int64(), 1'800'000'000 + jump.jump.count());
        EXPECT_EQ(answer.at("kept_since").as_int64(), 1'800'000'000 + jump.jump.count());
        // A page that held the points to the third asks for the ones after it, on the new times.
        const std::int64_t third = 1'800'000'000 + jump.jump.count() + 2 * 30;
        EXPECT_EQ(values(c.answer({.since = third})), (std::vector<Value>{4, 5}));
    }
}

TEST(history, a_wall_clock_that_drifts_by_seconds_leaves_the_times_alone) {
    Clocked c;
    for (int i = 0; i < 5; ++i) c.step(Value(i), 2s);  // 8 s off by the last
    EXPECT_EQ(c.answer().at("start").as_int64(), 1'800'000'000);
}

TEST(history, since_gives_only_the_points_after_it) {
    Clocked c;
    for (int i = 1; i <= 4; ++i) c.step(Value(i));
    const std::int64_t t0 = 1'800'000'000;
    struct Case {
        std::int64_t since;
        std::vector<Value> values;
        std::int64_t start;
    };
    for (const Case& k : {Case{t0 - 1000, {1, 2, 3, 4}, t0}, Case{t0, {2, 3, 4}, t0 + 30},
                          Case{t0 + 31, {3, 4}, t0 + 60}, Case{t0 + 90, {}, t0 + 120}, Case{t0 + 99999, {}, t0 + 100020}}) {
        SCOPED_TRACE(k.since);
        const auto answer = c.answer({.since = k.since});
        EXPECT_EQ(values(answer), k.values);
        EXPECT_EQ(answer.at("start").as_int64(), k.start);
    }
}

TEST(history, names_no_series_it_does_not_keep) {
    Clocked c;
    c.step(Value(1));
    EXPECT_EQ(c.history.answer({.series = {"a/x", "nope/x"}}).unknown_series, "nope/x");
}

TEST(history, past_its_most_series_the_newest_are_refused_and_that_is_logged_once) {
    LogCapture log;
    Clocked c({.step = 30s, .recent_points = 6, .minutes = 3, .max_series = 2});
    c.step({{"a/1", "load", 1.0}, {"a/2", "load", 2.0}, {"a/3", "load", 3.0}});
    c.step({{"a/1", "load", 1.0}, {"a/4", "load", 4.0}});
    EXPECT_EQ(c.history.series_count(), 2u);
    EXPECT_EQ(c.history.answer({.series = {"a/3"}}).unknown_series, "a/3");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("most series (2)"), std::string::npos) << lines[0];
}

TEST(history, a_series_not_read_for_its_forgetting_time_is_dropped) {
    Clocked c({.step = 30s, .recent_points = 6, .minutes = 3, .forget_after = 120s});
    c.step({{"gone/x", "load", 1.0}, {"kept/x", "load", 1.0}});
    for (int i = 0; i < 3; ++i) c.step({{"kept/x", "load", 1.0}});
    EXPECT_EQ(c.history.series_count(), 2u);
    c.step({{"kept/x", "load", 1.0}});  // the fourth step without it: 120 s
    EXPECT_EQ(c.history.series_count(), 1u);
    EXPECT_EQ(c.history.answer({.series = {"gone/x"}}).unknown_series, "gone/x");
}

TEST(history, an_answer_version_changes_with_what_its_answer_says) {
    Clocked c;
    c.step(Value(1));
    const auto day = c.history.version(HistoryRange::day), hour = c.history.version(HistoryRange::hour);
    c.step(Value(2));  // the same minute: the day's answer stands
    EXPECT_EQ(c.history.version(HistoryRange::day), day);
    EXPECT_NE(c.history.version(HistoryRange::hour), hour);
    c.step(Value(3));  // the first minute ends
    EXPECT_NE(c.history.version(HistoryRange::day), day);
}

TEST(history, the_rings_are_allocated_whole_when_a_series_appears) {
    Clocked c(HistoryLimits{});
    c.step({{"a/x", "load", 1.0}});
    c.step({{"b/x", "bytes", 1.0}}, 0s, SeriesPace::once_a_minute);
    // 720 steps and 1440 minutes of average, lowest and highest; once a minute: the average only.
    EXPECT_EQ(c.history.ring_bytes(), (720 + 3 * 1440 + 720 + 1440) * sizeof(float));
}

TEST(history, figures_are_stored_to_three_significant_digits_and_two_decimals) {
    struct Case {
        double in;
        float stored;
    };
    for (const Case& k : {Case{0, 0}, Case{12.345, 12.3f}, Case{99.96, 100}, Case{0.123456, 0.12f}, Case{0.004, 0},
                          Case{-3.14159, -3.14f}, Case{123456789, 123000000}, Case{45, 45}}) {
        SCOPED_TRACE(k.in);
        EXPECT_EQ(history_figure(k.in), k.stored);
    }
    EXPECT_TRUE(std::isnan(history_figure(INFINITY)));
}

}  // namespace

namespace {

TEST(history, points_are_written_as_the_shortest_decimals_that_read_back) {
    struct Case {
        double in;
        const char* text;
    };
    for (const Case& k : {Case{0, "0"}, Case{12.3, "12.3"}, Case{1.25, "1.25"}, Case{-0.05, "-0.05"},
                          Case{100, "100"}, Case{0.1, "0.1"}, Case{999000, "999000"}, Case{1234567, "1.23e6"}, Case{123456789, "1.23e8"},
                          Case{16e9, "1.6e10"}, Case{1.03e9, "1.03e9"}, Case{1e7, "1e7"}, Case{-2.5e6, "-2.5e6"},
                          Case{-4.5, "-4.5"}, Case{70.07, "70.1"}}) {
        SCOPED_TRACE(k.in);
        History history(HistoryLimits{.step = std::chrono::seconds(5), .recent_points = 2, .minutes = 2});
        history.record({}, {}, SeriesPace::every_step, {{"a/x", "load", k.in}});
        const std::string json = history.answer({}).json;
        EXPECT_NE(json.find(std::string("\"values\":[") + k.text + "]"), std::string::npos) << json;
        // The text reads back as the figure kept.
        const boost::json::value answer = boost::json::parse(json);
        const auto& point = answer.at("series").at(0).at("values").at(0);
        EXPECT_EQ(static_cast<float>(point.to_number<double>()), history_figure(k.in));
    }
}

}  // namespace

// A whole answer lays each figure's series side by side, figures in the order
// they first appeared (a figure's series compress together); series asked by
// name come in the order asked.
TEST(history, a_whole_answer_groups_each_figures_series_and_a_chosen_one_keeps_the_order_asked) {
    Clocked c;
    c.step({{"cpu/percent", "percent", 1.0},
            {"disk/a/temperature_celsius", "celsius", 30.0},
            {"disk/a/spun_down", "boolean", 0.0},
            {"disk/b/temperature_celsius", "celsius", 31.0},
            {"disk/b/spun_down", "boolean", 1.0}});
    c.step({{"disk/c/spun_down", "boolean", 0.0}, {"load/1m", "load", 0.5}});
    auto names = [](const boost::json::object& answer) {
        std::vector<std::string> out;
        for (const auto& s : answer.at("series").as_array()) out.emplace_back(s.as_object().at("name").as_string());
        return out;
    };
    const std::vector<std::string> grouped{"cpu/percent",      "disk/a/temperature_celsius", "disk/b/temperature_celsius",
                                           "disk/a/spun_down", "disk/b/spun_down",           "disk/c/spun_down",
                                           "load/1m"};
    EXPECT_EQ(names(c.answer()), grouped);
    EXPECT_EQ(names(c.answer({.range = HistoryRange::day})), grouped);
    EXPECT_EQ(names(c.answer({.series = {"load/1m", "disk/b/spun_down", "cpu/percent"}})),
              (std::vector<std::string>{"load/1m", "disk/b/spun_down", "cpu/percent"}));
}
