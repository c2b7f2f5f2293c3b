#pragma once

#include "http/memory_policy.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace nimbrel::http {

// The register of the server's open connections, shared by its sessions: a
// stopping server takes no new one, shuts the open ones down and waits for
// them. Every connection that ends may give memory back, as the memory policy
// says.
class Connections {
public:
    // Registers a connection with what shuts it down; false once the server is stopping.
    bool add(const void* connection, std::function<void()> shut_down);
    void remove(const void* connection);

    // Asks the server to stop; safe from any thread.
    void request_stop();
    void wait_for_stop_request();

    // Shuts every open connection down (an idle one closes, a busy one after
    // its answer) and waits until none is left, at most `grace`.
    void shut_down_all(std::chrono::seconds grace);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_requested_ = false;
    std::unordered_map<const void*, std::function<void()>> open_;  // connection -> its shutdown call
    MemoryPolicy memory_;
};

}  // namespace nimbrel::http
