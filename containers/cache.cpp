/*
 * Keeps the value of the last successful docker fetch for a short time and lets concurrent
 * requests for one key share a single run. A request enters through wait, which answers from the
 * stored entry, joins the fetch in flight or starts one; run_fetch later stores the value and
 * hands the outcome to the waiters. One mutex guards entry, window and flights, and is released
 * before a fetch or reply runs.
 */
#include "containers/cache.hpp"

#include "core/log.hpp"

#include <ctime>
#include <stdexcept>

namespace {

// How a fetch ended, kept for the requests that joined it. Each of them gets a
// failure of its own, made from this: no exception object is shared between threads.
struct FetchResult {
    DockerCache::Value value;             // set when the fetch succeeded
    std::optional<HttpError> http_error;  // or the HttpError it raised
    std::string failure;                  // or what() of any other failure
};

Outcome outcome_of(std::shared_ptr<const FetchResult> result) {
    return [result = std::move(result)]() -> HandlerAnswer {
        if (result->value) return result->value;
        if (result->http_error) throw HttpError(*result->http_error);
        throw std::runtime_error(result->failure);
    };
}

}  // namespace

LocalTime CacheClocks::local_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Adding the UTC offset turns the count into clock-face time: at UTC+2, tm_gmtoff is 7200 and
    // 10:00 UTC counts as 12:00.
    return LocalTime((now + std::chrono::seconds(local.tm_gmtoff)).time_since_epoch());
}

DockerCache::DockerCache(CacheClocks clocks) : clocks_(std::move(clocks)) {}

DockerCache::Value DockerCache::valid_entry(std::string_view key) {
    LocalTime wall = clocks_.wall();
    // The window does not slide with the entry: one stored 50 s into it is dropped by a request at
    // 61 s, aged only 11 s.
    if (!docker_cache_time_ || wall - *docker_cache_time_ > kDockerWindowLength) {
        docker_cache_.reset();
        docker_cache_time_ = wall;
    }
    if (docker_cache_ && docker_cache_->key == key &&
        clocks_.monotonic() - docker_cache_->stored_at < kDockerEntryLifetime)
        return docker_cache_->value;
    return nullptr;
}

DockerCache::Value DockerCache::find(std::string_view key) {
    std::lock_guard lock(mutex_);
    return valid_entry(key);
}

Withdraw DockerCache::wait(const std::string& key, std::function<JsonValue()> fetch, Reply reply,
                           const RunBlocking& run_blocking) {
    std::unique_lock lock(mutex_);
    if (Value stored = valid_entry(key)) {
        lock.unlock();
        reply([stored]() -> HandlerAnswer { return stored; });
        return [] {};
    }
    auto ticket = in_flight_.join(key, reply, kMaxWaitersPerRun);
    lock.unlock();
    switch (ticket.joined) {
        case Flights<Outcome>::Joined::refused:
            if (ticket.first_refusal)
                logger().error("More than {} requests are waiting for one run of docker ({}); the others are answered 503",
                               kMaxWaitersPerRun, key);
            reply([]() -> HandlerAnswer { throw HttpError(503, std::string(kDockerBusyDetail)); });
            return [] {};
        case Flights<Outcome>::Joined::started:
            run_blocking([this, key, fetch = std::move(fetch)] { run_fetch(key, fetch); });
            break;
        case Flights<Outcome>::Joined::joined:
            break;
    }
    // Takes the lock itself, so it must not be called with mutex_ held.
    return [this, key, id = ticket.id] {
        std::lock_guard withdrawing(mutex_);
        in_flight_.withdraw(key, id);
    };
}

void DockerCache::run_fetch(const std::string& key, const std::function<JsonValue()>& fetch) {
    auto result = std::make_shared<FetchResult>();
    // Nothing may escape from here: finish would be skipped and the joined requests would stay
    // unanswered.
    try {
        result->value = std::make_shared<const JsonValue>(fetch());
    } catch (const HttpError& e) {
        result->http_error = e;
    } catch (const std::exception& e) {
        result->failure = e.what();
    } catch (...) {
        result->failure = "unknown failure";
    }
    std::vector<Flights<Outcome>::Waiter> waiters;
    {
        // Storing the value and ending the flight under one lock leaves no gap in which a request
        // finds neither and starts a second run.
        std::lock_guard lock(mutex_);
        if (result->value) docker_cache_ = Entry{key, result->value, clocks_.monotonic()};
        waiters = in_flight_.finish(key);
    }
    const Outcome outcome = outcome_of(std::move(result));
    // Called without the lock, since a waiter that came back into the cache would deadlock on
    // mutex_.
    for (const auto& waiter : waiters) waiter(outcome);
}
