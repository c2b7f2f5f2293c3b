#include "containers/cache.hpp"

#include <ctime>

LocalTime CacheClocks::local_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    return LocalTime((now + std::chrono::seconds(local.tm_gmtoff)).time_since_epoch());
}

DockerCache::DockerCache(CacheClocks clocks) : clocks_(std::move(clocks)) {}

DockerCache::Value DockerCache::get(const std::string& key, const std::function<JsonValue()>& fetch) {
    std::unique_lock lock(mutex_);
    LocalTime wall = clocks_.wall();
    if (!docker_cache_time_ || wall - *docker_cache_time_ > kDockerWindowLength) {
        docker_cache_.reset();
        docker_cache_time_ = wall;
    }
    if (docker_cache_ && docker_cache_->key == key &&
        clocks_.monotonic() - docker_cache_->stored_at < kDockerEntryLifetime)
        return docker_cache_->value;

    if (auto running = in_flight_.find(key); running != in_flight_.end()) {
        std::shared_future<Value> outcome = running->second;
        lock.unlock();
        return outcome.get();  // rethrows the fetch's failure
    }

    std::promise<Value> promise;
    in_flight_.emplace(key, promise.get_future().share());
    lock.unlock();

    Value value;
    try {
        value = std::make_shared<const JsonValue>(fetch());
    } catch (...) {
        lock.lock();
        in_flight_.erase(key);
        lock.unlock();
        promise.set_exception(std::current_exception());
        throw;
    }
    lock.lock();
    docker_cache_ = Entry{key, value, clocks_.monotonic()};
    in_flight_.erase(key);
    lock.unlock();
    promise.set_value(value);
    return value;
}
