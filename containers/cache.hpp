#pragma once

#include "core/flights.hpp"
#include "core/http_error.hpp"
#include "core/json.hpp"
#include "core/waiting.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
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
// Requests that may wait on one run at the same time. A hung docker holds
// every one of them until its time limit; beyond this many the rest are
// answered 503 at once instead of holding a connection each.
inline constexpr std::size_t kMaxWaitersPerRun = 256;
inline constexpr std::string_view kDockerBusyDetail =
    "Container figures are busy: too many requests are waiting for docker; try again shortly";

// The container routes' cache: one entry in all, whatever its key, so storing
// one key drops the other. One lock guards the entry and the window.
//
// Single flight: requests that miss on a key while a fetch for it is running do
// not start another; they join that fetch and share its outcome, value or
// failure, however many they are, and no thread waits for it but the one that
// runs it. A failed fetch stores nothing, so the next request fetches afresh.
class DockerCache {
public:
    using Value = SharedValue;

    explicit DockerCache(CacheClocks clocks = {});
    DockerCache(const DockerCache&) = delete;
    DockerCache& operator=(const DockerCache&) = delete;

    // Replies with the valid entry under `key` at once; or joins the fetch for
    // `key` in flight; or starts one, handing `fetch` (and storing its value
    // under `key`) to `run_blocking`. Past kMaxWaitersPerRun waiters on that
    // fetch, replies HttpError 503 at once. Returns what withdraws the request.
    // The cache must outlive the work it hands to `run_blocking`.
    Withdraw wait(const std::string& key, std::function<JsonValue()> fetch, Reply reply,
                  const RunBlocking& run_blocking);

    // The valid entry under `key`, or null: never fetches, never joins a fetch.
    Value find(std::string_view key);

private:
    // The window's turn and the entry's lifetime, for a request now; the lock is held.
    Value valid_entry(std::string_view key);

    // Runs the fetch for `key` and gives every request that joined it the outcome.
    void run_fetch(const std::string& key, const std::function<JsonValue()>& fetch);

    struct Entry {
        std::string key;
        Value value;
        std::chrono::steady_clock::time_point stored_at;
    };

    CacheClocks clocks_;
    std::mutex mutex_;
    std::optional<Entry> docker_cache_;
    std::optional<LocalTime> docker_cache_time_;  // empty until the first request
    Flights<Outcome> in_flight_;
};
