#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::core {

// Figures that need two readings (a rate) come from one process-wide sampler:
// it reads each of its sources at the same moments and keeps each source's
// last two readings, which the routes and the scrape ask for.

using SamplerClock = std::function<std::chrono::steady_clock::time_point()>;

// One subject's counters (an interface, a disk), by position as its source
// lays them out; none where the source had no whole number for one.
using Counters = std::vector<std::optional<std::uint64_t>>;

// Subject name to counters, in the source's order.
using Subjects = std::vector<std::pair<std::string, Counters>>;

struct SamplerSource {
    std::string name;
    // Reads the counters now; throws when the source cannot be read.
    std::function<Subjects()> read;
};

// One reading of one source: a gap when the source failed then.
struct Reading {
    std::chrono::steady_clock::time_point at;
    std::optional<Subjects> subjects;  // none: a gap
    // The subject's counters; `hint` is where it is likely to stand (a
    // caller going through the subjects in their order finds each at once).
    const Counters* find(std::string_view subject, std::size_t hint = 0) const;
};

// A source's last two readings, the later one `latest`; either may be absent
// (fewer than two readings made yet).
struct ReadingPair {
    std::shared_ptr<const Reading> previous, latest;

    // Counter `index` of `subject` a second over the interval between the two
    // readings; none unless both read it, and none when it went backwards (an
    // interface made anew, a 32-bit counter wrapping, counts reset): a reset
    // is not a negative or absurd rate.
    std::optional<double> rate(std::string_view subject, std::size_t index, std::size_t hint = 0) const;
};

// Called after each sampling with its moment, on the sampler's thread (what
// keeps figures over time reads them then).
using AfterSample = std::function<void(std::chrono::steady_clock::time_point at)>;

class Sampler {
public:
    Sampler(std::vector<SamplerSource> sources, SamplerClock clock, AfterSample after = {});

    // Reads every source once, now. A source that throws leaves a gap, logged
    // once when it starts failing and once when it reads again; one that has
    // never read is not logged (its routes answer their own failure).
    void sample();

    // The last two readings of the source named `source` (none for a name
    // that is not one of them).
    ReadingPair readings(std::string_view source) const;

private:
    struct Tracked {
        SamplerSource source;
        ReadingPair pair;
        bool failing = false;
        bool has_read = false;
    };
    SamplerClock clock_;
    AfterSample after_;
    mutable std::mutex mutex_;
    std::vector<Tracked> tracked_;  // each source with its last two readings
};

// Samples every `interval` on a timer of its own, on one thread for all the
// sources (it sleeps between readings), the first reading at once; a moment
// that a slow reading overran is skipped. Stops and joins when destroyed.
class SamplerTimer {
public:
    SamplerTimer(std::shared_ptr<Sampler> sampler, std::chrono::steady_clock::duration interval);
    ~SamplerTimer();
    SamplerTimer(const SamplerTimer&) = delete;
    SamplerTimer& operator=(const SamplerTimer&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
};

// How often the service samples.
inline constexpr std::chrono::seconds kSampleInterval{5};

}  // namespace nimbrel::core
