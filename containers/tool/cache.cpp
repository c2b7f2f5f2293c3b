/*
 * Answers docker requests from a short-lived cache and lets concurrent misses share one fetch. get
 * first calls turn_window, which empties flight_ once the wall-clock window is over, then hands
 * flight_ the fetch wrapped in run_fetch. That wrapper turns exceptions into data, so one failure
 * can be delivered to several callbacks.
 */
#include "containers/tool/cache.hpp"

#include <ctime>

namespace nimbrel::containers {

LocalTime CacheClocks::local_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The offset is in seconds east of UTC: 12:00 UTC with 3600 becomes 13:00 on the local clock
    // face.
    return LocalTime((now + std::chrono::seconds(local.tm_gmtoff)).time_since_epoch());
}

// clocks_ must stay declared before flight_, whose initializer reads clocks_.monotonic.
DockerCache::DockerCache(CacheClocks clocks)
    : clocks_(std::move(clocks)),
      flight_({.max_waiters = kMaxWaitersPerRun,
               .keep_for = kDockerEntryLifetime,
               .keep_failure = {},  // a failed run is not cached
               .clock = clocks_.monotonic}) {}

DockerCache::Fetched DockerCache::run_fetch(const std::function<core::JsonValue()>& fetch) {
    Fetched fetched;
    try {
        fetched.value = std::make_shared<const core::JsonValue>(fetch());
    } catch (const core::HttpError& e) {
        fetched.http_error = e;
    } catch (const std::exception& e) {
        fetched.failure = e.what();
    } catch (...) {
        fetched.failure = "unknown failure";
    }
    return fetched;
}

void DockerCache::turn_window() {
    std::lock_guard lock(window_mutex_);
    const LocalTime wall = clocks_.wall();
    // Exactly 60 seconds is still inside the window; a clock set back gives a negative difference,
    // which keeps the window open.
    if (!window_start_ || wall - *window_start_ > kDockerWindowLength) {
        flight_.forget();
        window_start_ = wall;
    }
}

Withdraw DockerCache::get(const std::string& key, std::function<core::JsonValue()> fetch, ContainerDone done,
                          const RunBlocking& run_blocking) {
    turn_window();
    // Each request is given a failure of its own, copied from the one the fetch ended with.
    auto call = flight_.call(
        key, [fetch = std::move(fetch)] { return run_fetch(fetch); },
        [done](const std::shared_ptr<const Fetched>& fetched) {
            if (fetched->value) return done(fetched->value);
            if (fetched->http_error) return done(*fetched->http_error);
            done(Failure{fetched->failure});
        },
        run_blocking);
    // A refused request was not added to the run, so its refusal is delivered here, before get
    // returns.
    if (call.how == SingleFlight<Fetched>::Call::How::refused) done(TooManyWaiting{key, call.first_refusal});
    return std::move(call.withdraw);
}

}  // namespace nimbrel::containers
