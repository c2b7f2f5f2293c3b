#pragma once

#include "core/http_error.hpp"
#include "core/json.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// The container routes' cache: one entry in all, whatever its key, so storing
// one key drops the other. One lock guards the entry and the window.
//
// Single flight: requests that miss on a key while a fetch for it is running do
// not start another; they wait for that fetch and share its outcome, value or
// failure. A failed fetch stores nothing, so the next request fetches afresh.
class DockerCache {
public:
    using Value = std::shared_ptr<const JsonValue>;

    explicit DockerCache(CacheClocks clocks = {});

    // The valid entry under `key`, or the result of `fetch` (run without the lock
    // held), stored under `key`. A stored value is never changed.
    Value get(const std::string& key, const std::function<JsonValue()>& fetch);

    // The valid entry under `key`, or null: never fetches, never waits for a fetch.
    Value find(std::string_view key);

private:
    // The window's turn and the entry's lifetime, for a request now; the lock is held.
    Value valid_entry(std::string_view key);

    // How a fetch ended, as the requests that waited for it see it. Each of them
    // throws a failure of its own, made from this: no exception object is
    // shared between threads.
    struct Outcome {
        Value value;                          // set when the fetch succeeded
        std::optional<HttpError> http_error;  // or the HttpError it raised
        std::string failure;                  // or what() of any other failure
    };

    void finish(const std::string& key, std::promise<Outcome>& promise, Outcome outcome);

    struct Entry {
        std::string key;
        Value value;
        std::chrono::steady_clock::time_point stored_at;
    };

    CacheClocks clocks_;
    std::mutex mutex_;
    std::optional<Entry> docker_cache_;
    std::optional<LocalTime> docker_cache_time_;  // empty until the first request
    std::map<std::string, std::shared_future<Outcome>, std::less<>> in_flight_;
};
