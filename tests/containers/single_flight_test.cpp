// The single flight on its own, and the two that stand on it (the container
// cache, the collection of the Docker daemon's figures), with counting fake
// work, a fake clock and a pool whose work the test runs when it says so.
#include "containers/tool/cache.hpp"
#include "containers/engine/figures_source.hpp"
#include "containers/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// Work handed to the pool waits until the test runs it.
struct Pool {
    std::deque<std::function<void()>> work;
    RunBlocking run_blocking = [this](std::function<void()> w) { work.push_back(std::move(w)); };
    void run_next() {
        ASSERT_FALSE(work.empty());
        auto next = std::move(work.front());
        work.pop_front();
        next();
    }
};

struct FakeClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    std::function<std::chrono::steady_clock::time_point()> clock() {
        return [this] { return now; };
    }
};

struct Outcome {
    int value;
    bool failure = false;
    bool failed() const { return failure; }
};

using Flight = SingleFlight<Outcome>;
using How = Flight::Call::How;

// Work that counts its runs and gives the count (a failure while `failing`).
struct CountingWork {
    int runs = 0;
    bool failing = false;
    std::function<Outcome()> work() {
        return [this] { return Outcome{++runs, failing}; };
    }
};

// The results a caller was given, in order.
struct Given {
    std::vector<int> values;
    Flight::Done done() {
        return [this](Flight::Shared result) { values.push_back(result->value); };
    }
};

Flight::Rules rules(FakeClock& clock, bool keep_failures = false, std::size_t max_waiters = 3) {
    return {.max_waiters = max_waiters,
            .keep_for = 10s,
            .keep_failure = [keep_failures](const Outcome&) { return keep_failures; },
            .clock = clock.clock()};
}

}  // namespace

TEST(single_flight, callers_during_a_run_share_it_and_get_its_result_in_order) {
    FakeClock clock;
    Pool pool;
    CountingWork fetch;
    Flight flight(rules(clock));
    std::vector<int> order;
    auto done = [&](int who) { return [&order, who](Flight::Shared) { order.push_back(who); }; };
    EXPECT_EQ(flight.call("k", fetch.work(), done(1), pool.run_blocking).how, How::started);
    EXPECT_EQ(flight.call("k", fetch.work(), done(2), pool.run_blocking).how, How::joined);
    EXPECT_EQ(flight.call("k", fetch.work(), done(3), pool.run_blocking).how, How::joined);
    ASSERT_EQ(pool.work.size(), 1u);  // one run for all three
    EXPECT_TRUE(order.empty());
    pool.run_next();
    EXPECT_EQ(fetch.runs, 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(single_flight, a_result_serves_at_once_while_it_is_fresh) {
    struct Case {
        std::string name;
        bool keep_failures, failing;
        std::chrono::milliseconds later;
        How how;
    };
    const Case cases[] = {
        {"a value, just before it goes stale", false, false, 9999ms, How::served},
        {"a value, when it goes stale", false, false, 10s, How::started},
        {"a failure, not stored", false, true, 0ms, How::started},
        {"a failure, stored", true, true, 9999ms, How::served},
        {"a stored failure, when it goes stale", true, true, 10s, How::started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        Pool pool;
        CountingWork fetch{.failing = c.failing};
        Flight flight(rules(clock, c.keep_failures));
        Given first, second;
        flight.call("k", fetch.work(), first.done(), pool.run_blocking);
        pool.run_next();
        clock.now += c.later;
        EXPECT_EQ(flight.call("k", fetch.work(), second.done(), pool.run_blocking).how, c.how);
        if (c.how == How::served) {
            EXPECT_EQ(second.values, std::vector<int>{1});  // given before call() returned
        }
        EXPECT_EQ(pool.work.size(), c.how == How::served ? 0u : 1u);
    }
}

TEST(single_flight, keeps_one_result_in_all_and_forgets_it_when_told) {
    FakeClock clock;
    Pool pool;
    CountingWork a, b;
    Flight flight(rules(clock));
    Given given;
    flight.call("a", a.work(), given.done(), pool.run_blocking);
    pool.run_next();
    EXPECT_EQ(flight.call("a", a.work(), given.done(), pool.run_blocking).how, How::served);
    flight.call("b", b.work(), given.done(), pool.run_blocking);  // another key: a run of its own
    pool.run_next();
    EXPECT_EQ(flight.call("b", b.work(), given.done(), pool.run_blocking).how, How::served);
    EXPECT_EQ(flight.call("a", a.work(), given.done(), pool.run_blocking).how, How::started);  // b's result replaced it
    pool.run_next();
    flight.forget();
    EXPECT_EQ(flight.call("a", a.work(), given.done(), pool.run_blocking).how, How::started);
    pool.run_next();
    EXPECT_EQ(a.runs, 3);
    EXPECT_EQ(b.runs, 1);
}

TEST(single_flight, runs_of_two_keys_go_at_the_same_time) {
    FakeClock clock;
    Pool pool;
    CountingWork a, b;
    Flight flight(rules(clock));
    Given for_a, for_b;
    EXPECT_EQ(flight.call("a", a.work(), for_a.done(), pool.run_blocking).how, How::started);
    EXPECT_EQ(flight.call("b", b.work(), for_b.done(), pool.run_blocking).how, How::started);
    pool.run_next();
    pool.run_next();
    EXPECT_EQ(for_a.values, std::vector<int>{1});
    EXPECT_EQ(for_b.values, std::vector<int>{1});
}

TEST(single_flight, past_the_cap_a_caller_is_refused_and_the_first_refusal_of_each_run_is_told) {
    FakeClock clock;
    Pool pool;
    CountingWork fetch{.failing = true};  // not stored: every round runs again
    Flight flight(rules(clock, false, 2));
    Given given;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(flight.call("k", fetch.work(), given.done(), pool.run_blocking).how, How::started);
        EXPECT_EQ(flight.call("k", fetch.work(), given.done(), pool.run_blocking).how, How::joined);
        const auto refused = flight.call("k", fetch.work(), given.done(), pool.run_blocking);
        EXPECT_EQ(refused.how, How::refused);
        EXPECT_TRUE(refused.first_refusal);
        const auto again = flight.call("k", fetch.work(), given.done(), pool.run_blocking);
        EXPECT_EQ(again.how, How::refused);
        EXPECT_FALSE(again.first_refusal);
        pool.run_next();
    }
    EXPECT_EQ(given.values, (std::vector<int>{1, 1, 2, 2}));  // the refused ones were never given anything
}

TEST(single_flight, a_withdrawn_caller_is_not_given_the_result_and_frees_its_place) {
    FakeClock clock;
    Pool pool;
    CountingWork fetch;
    Flight flight(rules(clock, false, 2));
    Given stays, leaves, comes_later;
    flight.call("k", fetch.work(), stays.done(), pool.run_blocking);
    auto left = flight.call("k", fetch.work(), leaves.done(), pool.run_blocking);
    EXPECT_EQ(flight.call("k", fetch.work(), comes_later.done(), pool.run_blocking).how, How::refused);
    left.withdraw();
    EXPECT_EQ(flight.call("k", fetch.work(), comes_later.done(), pool.run_blocking).how, How::joined);
    pool.run_next();
    EXPECT_EQ(stays.values, std::vector<int>{1});
    EXPECT_TRUE(leaves.values.empty());
    EXPECT_EQ(comes_later.values, std::vector<int>{1});
    left.withdraw();  // after the run: nothing to take off
}

TEST(single_flight, every_caller_withdrawn_the_run_still_ends_and_its_result_is_stored) {
    FakeClock clock;
    Pool pool;
    CountingWork fetch;
    Flight flight(rules(clock));
    Given given;
    flight.call("k", fetch.work(), given.done(), pool.run_blocking).withdraw();
    pool.run_next();
    EXPECT_TRUE(given.values.empty());
    EXPECT_EQ(flight.call("k", fetch.work(), given.done(), pool.run_blocking).how, How::served);
    EXPECT_EQ(fetch.runs, 1);
}

namespace {

// The cache's clocks, moved by the test.
struct CacheTime {
    std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    LocalTime wall = LocalTime(std::chrono::sys_days(std::chrono::year(2030) / 10 / 27).time_since_epoch());
    CacheClocks clocks() {
        return {[this] { return monotonic; }, [this] { return wall; }};
    }
    void advance(std::chrono::milliseconds both) {
        monotonic += both;
        wall += both;
    }
};

// What a cache request was given, as text.
std::string text_of(const ContainerResult& result) {
    if (const auto* value = std::get_if<SharedValue>(&result)) return to_json_text(**value);
    if (const auto* e = std::get_if<HttpError>(&result)) return "HttpError " + std::to_string(e->status_code) + " " + e->detail;
    if (const auto* failure = std::get_if<Failure>(&result)) return "Failure " + failure->what;
    const auto& busy = std::get<TooManyWaiting>(result);
    return "TooManyWaiting " + busy.key + (busy.first_of_run ? " first" : "");
}

struct CacheFixture {
    CacheTime time;
    Pool pool;
    DockerCache cache{time.clocks()};
    std::map<std::string, int> fetches;
    std::vector<std::string> given;

    // A request for `key`; its fetch gives the key and its count, or throws `failure`.
    Withdraw get(const std::string& key, std::function<void()> failure = {}) {
        return cache.get(
            key,
            [this, key, failure] {
                ++fetches[key];
                if (failure) failure();
                return JsonValue(key + " " + std::to_string(fetches[key]));
            },
            [this](ContainerResult r) { given.push_back(text_of(r)); }, pool.run_blocking);
    }
};

}  // namespace

namespace {

// One request of a sequence: the clocks move first (both by `advance`, then the
// wall clock alone by `wall_shift`), the fetch of a key may start or stop
// failing, then the request for `key` is made and the fetches so far are counted.
struct Step {
    std::chrono::milliseconds advance;
    std::string key;
    bool answered;  // its value, not a failure
    int stats_fetches, info_fetches;
    std::chrono::milliseconds wall_shift = 0ms;
    std::function<void(std::map<std::string, bool>& failing)> change = {};
};

void play(const std::vector<Step>& steps) {
    CacheFixture f;
    std::map<std::string, bool> failing;
    const RunBlocking run_here = [](std::function<void()> work) { work(); };
    std::chrono::milliseconds elapsed{0};
    for (const auto& step : steps) {
        elapsed += step.advance;
        SCOPED_TRACE(std::to_string(elapsed.count()) + " ms: " + step.key);
        f.time.advance(step.advance);
        f.time.wall += step.wall_shift;
        if (step.change) step.change(failing);
        std::optional<bool> answered;
        f.cache.get(
            step.key,
            [&] {
                ++f.fetches[step.key];
                if (failing[step.key]) throw HttpError(500, "Error retrieving Docker info");
                return JsonValue(step.key);
            },
            [&](ContainerResult r) { answered = std::holds_alternative<SharedValue>(r); }, run_here);
        EXPECT_EQ(answered, step.answered);
        EXPECT_EQ(f.fetches["stats"], step.stats_fetches);
        EXPECT_EQ(f.fetches["info"], step.info_fetches);
    }
}

}  // namespace

TEST(docker_cache_rules, alternating_keys_fetch_every_time) {
    play({
        {0ms, "stats", true, 1, 0},
        {1s, "info", true, 1, 1},
        {1s, "stats", true, 2, 1},
        {1s, "info", true, 2, 2},
        {1s, "stats", true, 3, 2},
        {1s, "stats", true, 3, 2},
    });
}

TEST(docker_cache_rules, a_window_ends_strictly_more_than_a_minute_after_it_began) {
    play({
        {0ms, "info", true, 0, 1},     // the window begins
        {56s, "stats", true, 1, 1},    // stored 56 s into it
        {5s, "stats", true, 2, 1},     // 61 s: a new window, the 5 s old entry dropped
        {59s, "stats", true, 2, 1},    // 59 s into the new window
        {1s, "info", true, 2, 2},      // exactly a minute: still the same window
        {0ms, "info", true, 2, 2},
        {1ms, "info", true, 2, 3},     // a minute and 1 ms: a new window empties the cache
        {30s, "info", true, 2, 3},
    });
}

TEST(docker_cache_rules, entries_expire_sixty_seconds_after_storing_when_the_wall_clock_is_set_back) {
    play({
        {0ms, "stats", true, 1, 0},             // window and entry begin together
        {10s, "stats", true, 1, 0, -1h},        // the wall clock goes back an hour
        {49'999ms, "stats", true, 1, 0},        // 59.999 s after storing
        {1ms, "stats", true, 2, 0},             // 60 s: absent, though no new window began
        {59s, "stats", true, 2, 0},
        // The wall clock reads the window's start again after an hour.
        {3531s, "stats", true, 3, 0},           // wall: 50 s past the start (entry expired)
        {10s, "stats", true, 3, 0},             // wall: exactly a minute past
        {1ms, "stats", true, 4, 0},             // more than a minute: new window, 10 s old entry dropped
        {59s, "stats", true, 4, 0},             // the new window lasts its minute
    });
}

TEST(docker_cache_rules, the_wall_clock_set_forward_begins_a_new_window) {
    play({
        {0ms, "stats", true, 1, 0},
        {1s, "stats", true, 2, 0, 2h},
        {1s, "stats", true, 2, 0},
    });
}

TEST(docker_cache_rules, a_failed_fetch_stores_nothing_and_leaves_the_other_entry) {
    auto breaks = [](std::string key) { return [key](std::map<std::string, bool>& f) { f[key] = true; }; };
    auto mends = [](std::string key) { return [key](std::map<std::string, bool>& f) { f[key] = false; }; };
    play({
        {0ms, "stats", true, 1, 0},
        {1s, "info", false, 1, 1, 0ms, breaks("info")},
        {1s, "stats", true, 1, 1},                       // the list is still there
        {1s, "info", false, 1, 2},                       // and the failure was not stored
        {1s, "info", true, 1, 3, 0ms, mends("info")},    // stored, the list dropped
        {1s, "stats", false, 2, 3, 0ms, breaks("stats")},
        {1s, "stats", false, 3, 3},                      // nothing was stored
        {1s, "info", true, 3, 3},                        // the info entry outlived both failures
        {1s, "stats", true, 4, 3, 0ms, mends("stats")},
    });
}

TEST(docker_cache_rules, a_failed_fetch_stores_nothing_and_each_waiter_gets_its_failure) {
    CacheFixture f;
    f.get("info", [] { throw HttpError(500, "Error retrieving Docker info"); });
    f.get("info");
    f.pool.run_next();
    f.get("info", [] { throw std::runtime_error("docker missing"); });
    f.pool.run_next();
    f.get("info");
    f.pool.run_next();
    EXPECT_EQ(f.given, (std::vector<std::string>{"HttpError 500 Error retrieving Docker info",
                                                 "HttpError 500 Error retrieving Docker info",
                                                 "Failure docker missing", R"("info 3")"}));
}

TEST(docker_cache_rules, past_the_cap_requests_are_refused_at_once_with_the_first_refusal_told) {
    CacheFixture f;
    for (std::size_t i = 0; i < kMaxWaitersPerRun + 2; ++i) f.get("stats");
    EXPECT_EQ(f.given, (std::vector<std::string>{"TooManyWaiting stats first", "TooManyWaiting stats"}));
    f.pool.run_next();
    EXPECT_EQ(f.given.size(), kMaxWaitersPerRun + 2);
    EXPECT_EQ(f.fetches["stats"], 1);
}

TEST(container_figures_source, a_collection_serves_five_seconds_failure_or_not_and_times_itself) {
    FakeClock clock;
    Pool pool;
    int collections = 0;
    bool failing = false;
    ContainerFiguresSource source(
        [&] {
            ++collections;
            clock.now += 1500ms;  // the collection's own time
            if (failing) throw std::runtime_error("the Docker daemon did not answer");
            return EngineFigures{};
        },
        clock.clock());
    std::vector<ContainerFiguresSource::Result> given;
    auto done = [&](ContainerFiguresSource::Result r) { given.push_back(std::move(r)); };
    source.get(done, pool.run_blocking);
    source.get(done, pool.run_blocking);
    pool.run_next();
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0], given[1]);  // one collection for both
    EXPECT_EQ(given[0]->duration_seconds, 1.5);
    clock.now += kContainerFiguresReuse - 1ms;
    source.get(done, pool.run_blocking);
    EXPECT_TRUE(pool.work.empty());
    clock.now += 1ms;
    failing = true;
    source.get(done, pool.run_blocking);
    pool.run_next();
    EXPECT_EQ(given.back()->failure, "the Docker daemon did not answer");
    source.get(done, pool.run_blocking);  // the failure serves too
    EXPECT_TRUE(pool.work.empty());
    EXPECT_EQ(collections, 2);
}

TEST(container_figures_source, past_the_cap_a_scrape_goes_without_the_containers) {
    FakeClock clock;
    Pool pool;
    ContainerFiguresSource source([] { return EngineFigures{}; }, clock.clock());
    std::vector<std::string> failures;
    for (std::size_t i = 0; i <= kMaxScrapesPerCollection; ++i)
        source.get([&](ContainerFiguresSource::Result r) { failures.push_back(r->failure); }, pool.run_blocking);
    EXPECT_EQ(failures,
              std::vector<std::string>{"more than 64 scrapes are waiting for one collection of the container figures"});
}
