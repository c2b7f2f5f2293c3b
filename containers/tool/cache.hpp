#pragma once

#include "containers/single_flight.hpp"
#include "core/http_error.hpp"
#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel::containers {

// Local time as a count from the epoch of the local clock face: it jumps back
// when the clock is set back, daylight-saving time included.
using LocalTime = std::chrono::local_time<std::chrono::system_clock::duration>;

// The two clocks the cache reads; tests pass their own.
struct CacheClocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<LocalTime()> wall = local_now;

    static LocalTime local_now();
};

// An entry counts as absent this long after it was stored (monotonic clock).
inline constexpr auto kDockerEntryLifetime = std::chrono::seconds(60);
// A request that comes more than this long after the window began (wall clock)
// empties the cache and begins a new window.
inline constexpr auto kDockerWindowLength = std::chrono::minutes(1);
// Requests that may wait on one run at the same time. A hung docker holds
// every one of them until its time limit; beyond this many the rest are
// refused at once instead of holding a connection each.
inline constexpr std::size_t kMaxWaitersPerRun = 256;

// A value the cache holds, shared with every request that answers from it; never changed.
using SharedValue = std::shared_ptr<const core::JsonValue>;

// A failure that is no HttpError, by its description.
struct Failure {
    std::string what;
};

// The run a request would wait on has kMaxWaitersPerRun waiters already: the
// request was not added.
struct TooManyWaiting {
    std::string key;
    bool first_of_run;  // the first request refused on this run (to be reported once)
};

// What a container request is given: its value, the failure that ended the
// fetch (shared by every request that waited on it), or the refusal.
using ContainerResult = std::variant<SharedValue, core::HttpError, Failure, TooManyWaiting>;
using ContainerDone = std::function<void(ContainerResult)>;

// The container routes' cache: one entry in all, whatever its key, so storing
// one key drops the other; a window on the wall clock that empties it.
//
// Requests that miss on a key while a fetch for it is running do not start
// another; they join that fetch and share its outcome, value or failure,
// however many they are. A failed fetch stores nothing, so the next request
// fetches afresh.
class DockerCache {
public:
    explicit DockerCache(CacheClocks clocks = {});

    // Gives `done` the valid entry under `key` at once; or the outcome of the
    // fetch for `key` it joins, or starts (`fetch` on `run_blocking`), when
    // that ends; or TooManyWaiting at once. Returns what withdraws the request.
    // The cache must outlive the work it hands to `run_blocking`.
    Withdraw get(const std::string& key, std::function<core::JsonValue()> fetch, ContainerDone done,
                 const RunBlocking& run_blocking);

private:
    // How a fetch ended.
    struct Fetched {
        SharedValue value;                   // set when it succeeded; or
        std::optional<core::HttpError> http_error;  // the HttpError it raised; or
        std::string failure;                 // what() of any other failure
        bool failed() const { return !value; }
    };
    static Fetched run_fetch(const std::function<core::JsonValue()>& fetch);

    // A request more than a minute after the window began empties the cache
    // and begins a new window.
    void turn_window();

    CacheClocks clocks_;
    std::mutex window_mutex_;
    std::optional<LocalTime> window_start_;  // empty until the first request
    SingleFlight<Fetched> flight_;
};

}  // namespace nimbrel::containers
