#include "http/connections.hpp"

#include <vector>

namespace nimbrel::http {

bool Connections::add(const void* connection, std::function<void()> shut_down) {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return false;
    memory_.opened(open_.size() + 1);
    open_.emplace(connection, std::move(shut_down));
    return true;
}

void Connections::remove(const void* connection) {
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        open_.erase(connection);
        changed_.notify_all();
        trim = memory_.closed(open_.size());
    }
    if (trim) MemoryPolicy::trim();
}

void Connections::request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    changed_.notify_all();
}

void Connections::wait_for_stop_request() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_requested_; });
}

void Connections::shut_down_all(std::chrono::seconds grace) {
    // Called without the lock: a shutdown call can hold a session's last
    // reference, and the session's end takes the lock. (No connection is added
    // meanwhile: add() refuses once stop is requested.)
    std::vector<std::function<void()>> shut_downs;
    {
        std::lock_guard lock(mutex_);
        for (auto& [connection, shut_down] : open_) shut_downs.push_back(shut_down);
    }
    for (auto& shut_down : shut_downs) shut_down();
    shut_downs.clear();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, grace, [&] { return open_.empty(); });
}

}  // namespace nimbrel::http
