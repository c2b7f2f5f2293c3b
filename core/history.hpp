#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbrel::core {

// A bounded history of figures, in memory only: each series has a ring of its
// readings at the sampling step for the last hour and a ring of minutes (the
// average, minimum and maximum of the minute's readings) for the last day,
// both allocated whole when the series first appears. A missing reading is a
// gap, never a value.
//
// Time: readings are placed on a grid of steps counted on the monotonic clock
// from the first reading, so a wall clock that jumps can neither reorder,
// duplicate nor lose them. The grid's times in Unix seconds follow the wall
// clock: when a reading's wall clock is off the grid's time by more than
// kWallClockTolerance (a step of the clock, not its slewing), the whole grid
// moves by whole steps to match it.

// How often a series is read: at every step, or about once a minute (its
// minute holds one reading, so only its average is kept).
enum class SeriesPace { every_step, once_a_minute };

struct HistoryLimits {
    std::chrono::seconds step{5};
    std::size_t recent_points = 720;  // an hour of steps
    std::size_t minutes = 1440;       // a day of minutes
    std::size_t max_series = 512;
    // A series no reading has named for this long (its subject is gone) is dropped.
    std::chrono::seconds forget_after = std::chrono::hours(24);
};

inline constexpr std::chrono::seconds kWallClockTolerance{10};

// A figure as the history keeps it: three significant digits, two decimals at
// most (a chart's precision, and a day's answer that compresses well); NaN for
// a value that is not finite.
float history_figure(double value);

// One series' reading at one moment; none for a reading that failed.
struct HistoryReading {
    std::string name;
    std::string_view unit;  // a static text ("percent", "bytes", ...)
    std::optional<double> value;
};

enum class HistoryRange { hour, day };

struct HistoryQuery {
    HistoryRange range = HistoryRange::hour;
    std::vector<std::string> series;      // none: all
    std::optional<std::int64_t> since;    // only the points after this Unix second
};

// The answer's JSON text, or the name of a series that is not kept.
struct HistoryAnswer {
    std::string json;
    std::string unknown_series;
};

class History {
public:
    explicit History(HistoryLimits limits = {});
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    ~History();

    // The readings of one moment. A series not named here has a gap at that
    // step; a reading for a step at or before its series' last is ignored.
    void record(std::chrono::steady_clock::time_point at, std::chrono::system_clock::time_point wall,
                SeriesPace pace, const std::vector<HistoryReading>& readings);

    // {"kept_since":T0,"range":"1h","start":T1,"step_seconds":5,"series":[{"name","unit","values"}]}
    // for the last hour, the series asked in their order (all: each figure's
    // series together, as "disk/*/temperature_celsius"); for the day
    // "step_seconds":60 and "avg","min","max" for each series, of the finished
    // minutes only, "min" and "max" left out when they equal "avg" at every
    // minute given.
    HistoryAnswer answer(const HistoryQuery& query) const;

    // Changes whenever the answers of `range` may change (for the day: a minute
    // finished, a series added or dropped, the wall clock moved), so an answer
    // remembered with it stands while it does not.
    std::uint64_t version(HistoryRange range) const;

    // The series kept now, and the bytes their rings hold.
    std::size_t series_count() const;
    std::size_t ring_bytes() const;

    const HistoryLimits& limits() const { return limits_; }

private:
    struct Series;
    void advance(std::int64_t tick);
    Series* find_or_add(const HistoryReading& reading, SeriesPace pace);
    static void group_by_figure(std::vector<const Series*>& chosen);

    const HistoryLimits limits_;
    const std::int64_t steps_per_minute_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> origin_;  // tick 0
    std::int64_t base_seconds_ = 0;  // Unix seconds of tick 0, as the wall clock now puts it
    std::int64_t latest_tick_ = -1;
    std::uint64_t recorded_ = 0, day_version_ = 0;
    std::vector<std::unique_ptr<Series>> series_;  // in the order they appeared
    std::unordered_map<std::string, Series*> by_name_;
    bool cap_logged_ = false;
};

}  // namespace nimbrel::core
