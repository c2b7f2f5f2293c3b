// The sampler's last two readings and the rates between them, on a clock the test moves.
#include "core/sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/floors.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

// A source whose next reading the test sets: counters of one subject, or a failure.
struct Scripted {
    std::chrono::steady_clock::time_point now{};
    Subjects next;
    bool fails = false;

    // The source and the clock both capture this, so the Scripted must outlive the Sampler made
    // here and stay at the same address.
    Sampler sampler() {
        return Sampler({{"net", [this] {
                             if (fails) throw std::runtime_error("no such file");
                             return next;
                         }}},
                       [this] { return now; });
    }
    // Moves the clock before sampling, so `after` is the interval from the previous reading to
    // this one. It also clears `fails`; a test that wants a failure has to set the flag and call
    // sample() itself.
    void read(Sampler& sampler, Subjects subjects, std::chrono::seconds after = 5s) {
        now += after;
        next = std::move(subjects);
        fails = false;
        sampler.sample();
    }
};

// With nullopt the subject is still present and so is its counter, but the counter has no number.
// That differs from a subject missing from the reading.
Subjects eth0(std::optional<std::uint64_t> bytes) { return {{"eth0", {bytes}}}; }

}  // namespace

TEST(sampler, a_rate_is_the_counter_over_the_interval_between_the_last_two_readings) {
    Scripted source;
    Sampler sampler = source.sampler();
    EXPECT_FALSE(sampler.readings("net").rate("eth0", 0)) << "no reading yet";
    source.read(sampler, eth0(1000));
    EXPECT_FALSE(sampler.readings("net").rate("eth0", 0)) << "one reading";
    source.read(sampler, eth0(6000));
    EXPECT_EQ(sampler.readings("net").rate("eth0", 0), 1000.0);
    source.read(sampler, eth0(6000), 2s);
    EXPECT_EQ(sampler.readings("net").rate("eth0", 0), 0.0) << "no traffic is a rate of 0";
    source.read(sampler, eth0(7000), 4s);
    EXPECT_EQ(sampler.readings("net").rate("eth0", 0), 250.0) << "over the interval as it was, not 5 s";
    // The two readings list the subjects in opposite orders, so no single position fits both. The
    // third argument of rate is only a hint where to look: eth0 still gives (7500 - 7000) / 5 =
    // 100 and eth1 (10 - 0) / 5 = 2.
    source.read(sampler, {{"eth1", {0}}, {"eth0", {7000}}});
    source.read(sampler, {{"eth0", {7500}}, {"eth1", {10}}});
    EXPECT_EQ(sampler.readings("net").rate("eth0", 0, 0), 100.0) << "a subject found where the hint is not";
    EXPECT_EQ(sampler.readings("net").rate("eth1", 0, 0), 2.0);
    EXPECT_EQ(sampler.readings("net").rate("eth1", 0, 99), 2.0) << "a hint past the end";
}

// The counters are unsigned, so a plain subtraction of 5000 from 10 would wrap to a huge number
// and show as a spike. Each case must give an empty rate, since 0 would mean a known lack of
// traffic.
TEST(sampler, gives_no_rate_where_it_cannot_be_known) {
    const struct {
        const char* what;
        Subjects before, after;
        std::size_t counter;
    } cases[] = {
        {"a counter that went backwards (made anew, wrapped, reset)", eth0(5000), eth0(10), 0},
        {"a 32-bit counter wrapping", eth0(4294967000u), eth0(200), 0},
        {"a subject that vanished", eth0(5000), {{"eth1", {6000}}}, 0},
        {"a subject that appeared", {{"eth1", {6000}}}, eth0(5000), 0},
        {"a counter the source had no number for", eth0(std::nullopt), eth0(5000), 0},
        {"a counter the source does not have", eth0(1), eth0(2), 1},
    };
    for (const auto& c : cases) {
        Scripted source;
        Sampler sampler = source.sampler();
        source.read(sampler, c.before);
        source.read(sampler, c.after);
        const auto rate = sampler.readings("net").rate("eth0", c.counter);
        EXPECT_FALSE(rate) << c.what << ": " << rate.value_or(0);
    }
}

TEST(sampler, a_failed_reading_is_a_gap_and_the_sampler_goes_on) {
    Scripted source;
    Sampler sampler = source.sampler();
    source.read(sampler, eth0(0));
    source.read(sampler, eth0(5000));
    LogCapture log;
    // The clock is moved by hand and sample() called directly, because read() would reset `fails`
    // and the reading would succeed.
    source.now += 5s;
    source.fails = true;
    sampler.sample();
    EXPECT_FALSE(sampler.readings("net").rate("eth0", 0)) << "never a zero, never the last rate";
    sampler.sample();
    ASSERT_EQ(log.lines().size(), 1u) << "logged once while it stays failing:\n" << log.text();
    EXPECT_NE(log.lines()[0].find("Sampling net failed: no such file"), std::string::npos) << log.text();
    // The counter rose from 5000 to 20000 across the gap, but no rate is made over it. Only the
    // next reading has a good one right before it: (25000 - 20000) / 5 = 1000.
    source.read(sampler, eth0(20000));
    EXPECT_FALSE(sampler.readings("net").rate("eth0", 0)) << "one reading after the gap";
    source.read(sampler, eth0(25000));
    EXPECT_EQ(sampler.readings("net").rate("eth0", 0), 1000.0);
}

TEST(sampler, keeps_each_sources_readings_apart) {
    std::chrono::steady_clock::time_point now{};
    std::uint64_t count = 0;
    Sampler sampler({{"a", [&] { return Subjects{{"x", {count}}}; }},
                     {"b", [&]() -> Subjects { throw std::runtime_error("down"); }}},
                    [&] { return now; });
    // The count grows by 10 each second, so "a" has a rate of 10. "b" throws in every round, which
    // must not keep sample() from finishing.
    for (int i = 0; i < 3; ++i) {
        now += 1s;
        count += 10;
        sampler.sample();
    }
    EXPECT_EQ(sampler.readings("a").rate("x", 0), 10.0) << "a failing source stops no other";
    EXPECT_FALSE(sampler.readings("b").rate("x", 0));
    // A source that fails still has a latest reading, one without subjects, while a name the
    // sampler does not know has no latest reading at all.
    ASSERT_TRUE(sampler.readings("b").latest);
    EXPECT_FALSE(sampler.readings("b").latest->subjects) << "its reading is a gap";
    EXPECT_FALSE(sampler.readings("c").latest) << "no such source";
}

TEST(sampler, its_timer_reads_at_once_and_then_every_interval) {
    // Atomic because the timer calls the source while this thread sleeps.
    std::atomic<int> readings = 0;
    auto sampler = std::make_shared<Sampler>(
        std::vector<SamplerSource>{{"count", [&] {
                                        ++readings;
                                        return Subjects{};
                                    }}},
        [] { return std::chrono::steady_clock::now(); });
    {
        SamplerTimer timer(sampler, 50ms);
        std::this_thread::sleep_for(275ms);
    }
    // Readings at 0, 50, 100, 150, 200 and 250 ms make six in 275 ms. The bounds of 3 and 7 leave
    // room for a busy machine. The timer is destroyed before this copy is taken, so the count must
    // not move in the 120 ms that follow, more than two intervals.
    const int made = readings;
    EXPECT_GE(made, 3);
    EXPECT_LE(made, 7);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(readings, made) << "stopped with the timer";
}

TEST(sampler, its_timer_skips_the_moments_a_slow_reading_overran) {
    // A reading that takes over four intervals (a state file on a stalled disk,
    // a stopped process) must not be followed by a burst of readings a moment
    // apart, one for each moment missed: each rate over such a sliver of time is
    // 0 or a spike. The next reading comes at the next moment on the beat.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> moments;
    std::chrono::steady_clock::time_point slow_ended;
    auto sampler = std::make_shared<Sampler>(
        std::vector<SamplerSource>{{"slow once", [&] {
                                        // The number of this reading is copied out under the lock,
                                        // so the long sleep below runs without holding the mutex.
                                        std::size_t made = 0;
                                        {
                                            std::lock_guard lock(mutex);
                                            moments.push_back(std::chrono::steady_clock::now());
                                            made = moments.size();
                                        }
                                        // The second reading starts near 50 ms and ends near 270
                                        // ms, past the moments at 100, 150, 200 and 250 ms. The
                                        // next one is due near 300 ms, well inside the 420 ms the
                                        // timer lives.
                                        if (made == 2) {
                                            std::this_thread::sleep_for(220ms);
                                            std::lock_guard lock(mutex);
                                            slow_ended = std::chrono::steady_clock::now();
                                        }
                                        return Subjects{};
                                    }}},
        [] { return std::chrono::steady_clock::now(); });
    {
        SamplerTimer timer(sampler, 50ms);
        std::this_thread::sleep_for(420ms);
    }
    std::lock_guard lock(mutex);
    // A third reading shows that the timer went on after the slow one; with fewer, the count below
    // would pass without having tested anything.
    ASSERT_GE(moments.size(), 3u);
    std::size_t at_once = 0;  // readings begun just as the slow one ended
    for (const auto& moment : moments)
        at_once += moment >= slow_ended && moment - slow_ended < 15ms;
    // One is allowed, because a regular moment may happen to fall within 15 ms of the slow
    // reading's end when the machine runs late. A burst of made-up readings would give several.
    EXPECT_LE(at_once, 1u) << moments.size() << " readings";
}
