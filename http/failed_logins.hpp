#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace nimbrel::http {

// The log of failed logins, a few lines a minute however many fail: the first
// failure of each user from an address is logged as it comes; the further ones
// from that address (and the requests refused as too many) are counted and
// logged at most once a minute, "312 more failed logins from 10.0.0.7 in the
// last minute". Never a password.
class FailedLogins {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSummaryPeriod = std::chrono::minutes(1);
    // An address quiet this long is forgotten: its next failure is logged again as it comes.
    static constexpr auto kForgetAfter = std::chrono::minutes(10);
    static constexpr std::size_t kUsersLoggedPerAddress = 8;
    static constexpr std::size_t kAddresses = 4096;

    // A pair found wrong; `user` as the client sent it.
    void failed(const std::string& address, const std::string& user, Clock::time_point now = Clock::now());
    // A request refused before any check (too many waiting from its address).
    void refused(const std::string& address, Clock::time_point now = Clock::now());
    // Logs the counts whose minute is over, and forgets quiet addresses.
    void flush_due(Clock::time_point now = Clock::now());

private:
    struct Address {
        std::unordered_set<std::string> users_logged;
        std::size_t more = 0;  // failures since `counting_since`, not yet logged
        Clock::time_point counting_since{};
        Clock::time_point last_seen{};
    };
    Address& at(const std::string& address, Clock::time_point now);
    void count(Address& entry, Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Address> addresses_;
};

// A user name as the log may show it: quoted, short, without control characters.
std::string printable_user(const std::string& text);

}  // namespace nimbrel::http
