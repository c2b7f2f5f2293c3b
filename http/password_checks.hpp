#pragma once

#include "http/basic_auth.hpp"
#include "http/failed_logins.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nimbrel::http {

// The lane of the password checks: a bcrypt costs tens of milliseconds on
// purpose, so the checks run on a small pool of their own, apart from the
// I/O threads and from the threads that wait for docker. The queue is fair
// between client addresses (each gets its turn in rotation) and bounded for
// each of them, so a flood from one address delays only that address; an
// identical check already waiting or running is joined, not made again.
class PasswordChecks {
public:
    // Checks waiting or running for one address; past it, its requests are refused (429).
    static constexpr std::size_t kWaitingPerAddress = 4;
    // Seconds a refused client is told to wait (Retry-After).
    static constexpr int kRetryAfterSeconds = 1;

    using Done = std::function<void(bool right)>;

    explicit PasswordChecks(unsigned threads);
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    // Checks `credentials` against `auth` for a client at `address`; `done`
    // is called on a thread of the lane (a failure logged there first).
    // False, and no call, when the address has its fill of checks waiting.
    bool submit(std::shared_ptr<BasicAuth> auth, const std::string& address, Credentials credentials, Done done);

    FailedLogins& failed_logins() { return failed_logins_; }

    // Ends the threads; checks not begun are dropped, their callers not called.
    void stop();

private:
    struct Check {
        std::shared_ptr<BasicAuth> auth;
        Credentials credentials;
        std::string address;  // whose turn it takes
        std::string key;
        std::vector<Done> waiting;
    };
    void work();
    std::shared_ptr<Check> next();  // under the lock; null when none waits

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point next_flush_{};
    std::unordered_map<std::string, std::shared_ptr<Check>> in_flight_;  // by key: waiting or running
    std::unordered_map<std::string, std::deque<std::shared_ptr<Check>>> queues_;  // by address: not begun
    std::unordered_map<std::string, std::size_t> per_address_;  // waiting or running
    std::deque<std::string> turns_;  // the addresses with checks not begun, in rotation
    FailedLogins failed_logins_;
    std::vector<std::thread> threads_;
};

}  // namespace nimbrel::http
