#include "core/history.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace nimbrel::core {

namespace {

constexpr float kGap = std::numeric_limits<float>::quiet_NaN();

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Numbers as the shortest text that reads back to the same float; a gap as null.
// Written by hand rather than through the JSON value: a day's answer holds a
// million of them.
void append_point(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "null";
        return;
    }
    char buf[32];
    // Most kept figures are a whole number of hundredths below a million: written
    // from that integer, several times faster than the general shortest form.
    if (std::fabs(value) < 1e6f) {
        const long long hundredths = std::llround(static_cast<double>(value) * 100);
        if (static_cast<float>(static_cast<double>(hundredths) / 100) == value) {
            const unsigned long long magnitude = hundredths < 0 ? -hundredths : hundredths;
            if (hundredths < 0) out += '-';
            auto r = std::to_chars(buf, buf + sizeof buf, magnitude / 100);
            out.append(buf, r.ptr);
            if (const unsigned fraction = magnitude % 100; fraction != 0) {
                out += '.';
                out += static_cast<char>('0' + fraction / 10);
                if (fraction % 10 != 0) out += static_cast<char>('0' + fraction % 10);
            }
            return;
        }
    }
    // The shortest text that reads back to the value: its digits in full, or in
    // the exponent form with no "+" and no leading zeros ("1.03e9" where the
    // library writes "1.03e+09"), whichever is shorter: the same number to a
    // JSON reader.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view plain(buf, static_cast<std::size_t>(r.ptr - buf));
    char sci[32];
    auto s = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    char* e = std::find(sci, s.ptr, 'e');
    char* from = e + 1;
    char* to = e + 1;
    if (*from == '-') *to++ = *from;
    ++from;  // past the sign
    while (from + 1 < s.ptr && *from == '0') ++from;
    while (from < s.ptr) *to++ = *from++;
    if (static_cast<std::size_t>(to - sci) < plain.size())
        out.append(sci, to);
    else
        out += plain;
}

// The group and figure of a name "group/subject/figure" ("disk", "temperature_celsius").
std::pair<std::string_view, std::string_view> group_and_figure(std::string_view name) {
    return {name.substr(0, name.find('/')), name.substr(name.rfind('/') + 1)};
}

}  // namespace

float history_figure(double value) {
    if (!std::isfinite(value)) return kGap;
    if (value == 0) return 0;
    const int decimals = std::min(2, 2 - static_cast<int>(std::floor(std::log10(std::fabs(value)))));
    const double scale = std::pow(10.0, decimals);
    return static_cast<float>(std::round(value * scale) / scale);
}

struct History::Series {
    std::string name;
    std::string_view unit;
    SeriesPace pace;
    std::vector<float> recent;      // by step % recent_points
    std::int64_t recent_head = -1;  // the last step written: the ring holds the steps in (head - size, head]
    std::vector<float> avg, min, max;  // by minute % minutes; min and max only at every step
    std::int64_t minute_head = -1;     // the last minute folded, as `recent_head`
    std::int64_t open_minute = -1;     // the minute being gathered; -1: none
    double sum = 0;
    float low = 0, high = 0;
    int count = 0;
    std::int64_t last_named = -1;  // the last step a reading named it

    float recent_at(std::int64_t tick) const {
        if (tick > recent_head || tick <= recent_head - static_cast<std::int64_t>(recent.size())) return kGap;
        return recent[static_cast<std::size_t>(tick) % recent.size()];
    }
    std::size_t minute_slot(std::int64_t minute) const {
        if (minute > minute_head || minute <= minute_head - static_cast<std::int64_t>(avg.size()))
            return std::size_t(-1);
        return static_cast<std::size_t>(minute) % avg.size();
    }

    void write_recent(std::int64_t tick, float value) {
        const auto size = static_cast<std::int64_t>(recent.size());
        for (std::int64_t t = std::max(recent_head + 1, tick - size + 1); t < tick; ++t)
            recent[static_cast<std::size_t>(t % size)] = kGap;
        recent[static_cast<std::size_t>(tick % size)] = value;
        recent_head = tick;
    }

    void fold() {
        const auto size = static_cast<std::int64_t>(avg.size());
        for (std::int64_t m = std::max(minute_head + 1, open_minute - size + 1); m < open_minute; ++m) {
            const auto slot = static_cast<std::size_t>(m % size);
            avg[slot] = kGap;
            if (!min.empty()) min[slot] = max[slot] = kGap;
        }
        const auto slot = static_cast<std::size_t>(open_minute % size);
        avg[slot] = count ? history_figure(sum / count) : kGap;
        if (!min.empty()) {
            min[slot] = count ? low : kGap;
            max[slot] = count ? high : kGap;
        }
        minute_head = open_minute;
        open_minute = -1;
        sum = 0;
        count = 0;
    }

    // Returns whether a minute was folded.
    bool add(std::int64_t tick, std::int64_t minute, std::int64_t current_minute, std::optional<double> value) {
        last_named = std::max(last_named, tick);
        if (tick <= recent_head) return false;
        const float v = value ? history_figure(*value) : kGap;
        write_recent(tick, v);
        if (minute <= minute_head) return false;
        bool folded = false;
        if (open_minute != minute) {
            if (open_minute >= 0) {
                fold();
                folded = true;
            }
            open_minute = minute;
        }
        if (!std::isnan(v)) {
            sum += v;
            low = count ? std::min(low, v) : v;
            high = count ? std::max(high, v) : v;
            ++count;
        }
        // A reading timed in a minute already finished (it waited for the lock) ends it at once.
        if (open_minute < current_minute) {
            fold();
            folded = true;
        }
        return folded;
    }

    // Whether a minute in [first, last] has its lowest or highest apart from its average.
    bool spreads(std::int64_t first, std::int64_t last) const {
        for (std::int64_t m = first; m <= last; ++m) {
            const std::size_t slot = minute_slot(m);
            if (slot == std::size_t(-1) || std::isnan(avg[slot])) continue;
            if (min[slot] != avg[slot] || max[slot] != avg[slot]) return true;
        }
        return false;
    }

    std::size_t bytes() const {
        return (recent.capacity() + avg.capacity() + min.capacity() + max.capacity()) * sizeof(float);
    }
};

// Each figure's series side by side (every disk's temperature, then every
// disk's sleep, ...), figures in the order they first appeared, and in each
// the order the series appeared: a figure's series look alike, and a day's
// answer so laid out compresses some 3 % smaller than one subject after another.
void History::group_by_figure(std::vector<const Series*>& chosen) {
    std::vector<std::pair<std::string_view, std::string_view>> figures;
    std::vector<std::pair<std::size_t, const Series*>> ranked;
    ranked.reserve(chosen.size());
    for (const Series* series : chosen) {
        const auto figure = group_and_figure(series->name);
        auto it = std::find(figures.begin(), figures.end(), figure);
        if (it == figures.end()) it = figures.insert(figures.end(), figure);
        ranked.emplace_back(static_cast<std::size_t>(it - figures.begin()), series);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < ranked.size(); ++i) chosen[i] = ranked[i].second;
}

History::History(HistoryLimits limits)
    : limits_(limits), steps_per_minute_(std::max<std::int64_t>(1, 60 / limits.step.count())) {}

History::~History() = default;

History::Series* History::find_or_add(const HistoryReading& reading, SeriesPace pace) {
    if (auto it = by_name_.find(reading.name); it != by_name_.end()) return it->second;
    if (series_.size() >= limits_.max_series) {
        if (!cap_logged_)
            logger().warn("The history holds its most series ({}): newer series, first {}, are not kept until "
                          "older ones are dropped a day after their last reading",
                          limits_.max_series, reading.name);
        cap_logged_ = true;
        return nullptr;
    }
    auto series = std::make_unique<Series>();
    series->name = reading.name;
    series->unit = reading.unit;
    series->pace = pace;
    series->recent.assign(limits_.recent_points, kGap);
    series->avg.assign(limits_.minutes, kGap);
    if (pace == SeriesPace::every_step) {
        series->min.assign(limits_.minutes, kGap);
        series->max.assign(limits_.minutes, kGap);
    }
    Series* added = series.get();
    series_.push_back(std::move(series));
    ++day_version_;
    by_name_.emplace(added->name, added);
    return added;
}

void History::record(std::chrono::steady_clock::time_point at, std::chrono::system_clock::time_point wall,
                     SeriesPace pace, const std::vector<HistoryReading>& readings) {
    const double wall_seconds = std::chrono::duration<double>(wall.time_since_epoch()).count();
    const std::int64_t step = limits_.step.count();
    std::lock_guard lock(mutex_);
    if (!origin_) {
        origin_ = at;
        base_seconds_ = std::llround(wall_seconds);
    }
    const auto since_origin = std::chrono::duration<double>(at - *origin_).count();
    const std::int64_t tick = std::max<std::int64_t>(0, std::llround(since_origin / static_cast<double>(step)));
    if (tick >= latest_tick_) {
        // Only a reading of the newest step moves the grid: an older one was timed before it.
        const double off = wall_seconds - static_cast<double>(base_seconds_ + tick * step);
        if (std::fabs(off) > static_cast<double>(kWallClockTolerance.count())) {
            const std::int64_t moved = std::llround(off / static_cast<double>(step)) * step;
            base_seconds_ += moved;
            ++day_version_;
            logger().info("The wall clock moved by {} s: the history's times move with it", moved);
        }
    }
    advance(tick);
    ++recorded_;
    const std::int64_t minute = floor_div(tick, steps_per_minute_);
    const std::int64_t current_minute = floor_div(latest_tick_, steps_per_minute_);
    for (const auto& reading : readings)
        if (Series* series = find_or_add(reading, pace))
            if (series->add(tick, minute, current_minute, reading.value)) ++day_version_;
}

void History::advance(std::int64_t tick) {
    if (tick <= latest_tick_) return;
    const std::int64_t current_minute = floor_div(tick, steps_per_minute_);
    if (latest_tick_ < 0 || current_minute != floor_div(latest_tick_, steps_per_minute_)) ++day_version_;
    latest_tick_ = tick;
    const std::int64_t forget_steps = limits_.forget_after.count() / limits_.step.count();
    std::erase_if(series_, [&](const std::unique_ptr<Series>& series) {
        if (series->open_minute >= 0 && series->open_minute < current_minute) series->fold();
        if (tick - series->last_named < forget_steps) return false;
        by_name_.erase(series->name);
        ++day_version_;
        return true;
    });
}

std::uint64_t History::version(HistoryRange range) const {
    std::lock_guard lock(mutex_);
    return range == HistoryRange::day ? day_version_ : recorded_;
}

std::size_t History::series_count() const {
    std::lock_guard lock(mutex_);
    return series_.size();
}

std::size_t History::ring_bytes() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& series : series_) total += series->bytes();
    return total;
}

HistoryAnswer History::answer(const HistoryQuery& query) const {
    std::lock_guard lock(mutex_);
    std::vector<const Series*> chosen;
    if (query.series.empty()) {
        for (const auto& series : series_) chosen.push_back(series.get());
        group_by_figure(chosen);
    } else {
        for (const auto& name : query.series) {
            auto it = by_name_.find(name);
            if (it == by_name_.end()) return {{}, name};
            chosen.push_back(it->second);
        }
    }

    const bool day = query.range == HistoryRange::day;
    const std::int64_t step = day ? steps_per_minute_ * limits_.step.count() : limits_.step.count();
    // Points are steps for the hour and finished minutes for the day.
    const std::int64_t last = latest_tick_ < 0 ? -1
                              : day         ? floor_div(latest_tick_, steps_per_minute_) - 1
                                            : latest_tick_;
    const auto size = static_cast<std::int64_t>(day ? limits_.minutes : limits_.recent_points);
    std::int64_t first = std::max<std::int64_t>(0, last - size + 1);
    if (query.since) first = std::max(first, floor_div(*query.since - base_seconds_, step) + 1);
    const std::int64_t count = std::max<std::int64_t>(0, last - first + 1);

    std::string out;
    out.reserve(128 + chosen.size() * (64 + static_cast<std::size_t>(count) * (day ? 24 : 6)));
    JsonObjectWriter object(out);
    append_json_number(object.member("kept_since"), base_seconds_);
    append_json_string(object.member("range"), day ? "24h" : "1h");
    append_json_number(object.member("start"), base_seconds_ + first * step);
    append_json_number(object.member("step_seconds"), step);
    std::string& list = object.member("series");
    list += '[';
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Series& series = *chosen[i];
        if (i) list += ',';
        JsonObjectWriter one(list);
        append_json_string(one.member("name"), series.name);
        append_json_string(one.member("unit"), series.unit);
        auto points = [&](std::string_view name, auto value_at) {
            std::string& text = one.member(name);
            text += '[';
            // A point as the one before it (a steady temperature, an idle disk's 0, a gap)
            // is its text again: a day's answer is mostly such runs.
            float previous = 0;
            std::size_t previous_at = 0, previous_size = 0;
            for (std::int64_t p = first; p <= last; ++p) {
                if (p != first) text += ',';
                const float value = value_at(p);
                if (p != first && (value == previous || (std::isnan(value) && std::isnan(previous)))) {
                    text.append(text, previous_at, previous_size);
                    continue;
                }
                previous = value;
                previous_at = text.size();
                append_point(text, value);
                previous_size = text.size() - previous_at;
            }
            text += ']';
        };
        if (!day) {
            points("values", [&](std::int64_t tick) { return series.recent_at(tick); });
        } else {
            auto from = [&](const std::vector<float>& ring) {
                return [&](std::int64_t minute) {
                    const std::size_t slot = series.minute_slot(minute);
                    return slot == std::size_t(-1) ? kGap : ring[slot];
                };
            };
            points("avg", from(series.avg));
            // A series read once a minute, or one steady through every minute given,
            // has its lowest and highest equal to its average: they are left out.
            if (!series.min.empty() && series.spreads(first, last)) {
                points("min", from(series.min));
                points("max", from(series.max));
            }
        }
        one.close();
    }
    list += ']';
    object.close();
    return {std::move(out), {}};
}

}  // namespace nimbrel::core
