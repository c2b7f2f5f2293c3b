#include "containers/cache.hpp"

#include <ctime>
#include <stdexcept>

LocalTime CacheClocks::local_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    return LocalTime((now + std::chrono::seconds(local.tm_gmtoff)).time_since_epoch());
}

DockerCache::DockerCache(CacheClocks clocks) : clocks_(std::move(clocks)) {}

DockerCache::Value DockerCache::valid_entry(std::string_view key) {
    LocalTime wall = clocks_.wall();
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

DockerCache::Value DockerCache::get(const std::string& key, const std::function<JsonValue()>& fetch) {
    std::unique_lock lock(mutex_);
    if (Value stored = valid_entry(key)) return stored;

    if (auto running = in_flight_.find(key); running != in_flight_.end()) {
        std::shared_future<Outcome> flight = running->second;
        lock.unlock();
        const Outcome& outcome = flight.get();
        if (outcome.value) return outcome.value;
        if (outcome.http_error) throw HttpError(*outcome.http_error);
        throw std::runtime_error(outcome.failure);
    }

    std::promise<Outcome> promise;
    in_flight_.emplace(key, promise.get_future().share());
    lock.unlock();

    Value value;
    try {
        value = std::make_shared<const JsonValue>(fetch());
    } catch (const HttpError& e) {
        finish(key, promise, {nullptr, e, {}});
        throw;
    } catch (const std::exception& e) {
        finish(key, promise, {nullptr, std::nullopt, e.what()});
        throw;
    } catch (...) {
        finish(key, promise, {nullptr, std::nullopt, "unknown failure"});
        throw;
    }
    lock.lock();
    docker_cache_ = Entry{key, value, clocks_.monotonic()};
    lock.unlock();
    finish(key, promise, {value, std::nullopt, {}});
    return value;
}

void DockerCache::finish(const std::string& key, std::promise<Outcome>& promise, Outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        in_flight_.erase(key);
    }
    promise.set_value(std::move(outcome));
}
