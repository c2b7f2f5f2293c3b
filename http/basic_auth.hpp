#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nimbrel::http {

struct Credentials {
    std::string user;
    std::string password;
};

// The user and password of an "Authorization: Basic ..." header; none when it is absent or malformed.
std::optional<Credentials> parse_basic_authorization(std::string_view header);

// The users of basic authentication with their bcrypt hashes, checked with the
// system's crypt(3). A bcrypt costs tens of milliseconds by design, and a
// dashboard polls every second or two: pairs once verified are remembered (as
// salted digests, never the password) so that the next request costs a look-up.
// A wrong pair is remembered too, briefly, so that a client repeating it costs
// no new bcrypt, and a password just changed takes effect soon.
class BasicAuth {
public:
    // Maximum of remembered pairs, right and wrong each; the oldest is forgotten first.
    static constexpr std::size_t kRememberedPairs = 100;
    static constexpr std::size_t kRememberedFailures = 256;
    static constexpr std::chrono::milliseconds kFailureMemory{10'000};

    // Throws SettingError (a user's) for a hash that is no bcrypt hash.
    explicit BasicAuth(const std::vector<std::pair<std::string, std::string>>& users,
                       std::chrono::milliseconds failure_memory = kFailureMemory);

    // Fast: true for a pair verified right before, false for one found wrong
    // within the failure memory, none for a pair that needs a bcrypt.
    std::optional<bool> recall(const Credentials& credentials) const;
    bool remembered(const Credentials& credentials) const { return recall(credentials) == true; }

    // Slow (one bcrypt, also for an unknown user, so that the time taken tells
    // nothing of which users exist); the pair and its verdict are remembered.
    bool verify(const Credentials& credentials);

    // The pair's salted digest: equal for equal pairs under this configuration.
    std::string digest(const Credentials& credentials) const;

private:
    using Clock = std::chrono::steady_clock;

    std::unordered_map<std::string, std::string> hashes_;  // user -> bcrypt hash
    std::string dummy_setting_;  // salt and the highest cost among the users'
    std::once_flag dummy_made_;
    std::string dummy_hash_;  // of that setting
    std::string salt_;        // of the remembered digests, random per configuration
    const std::chrono::milliseconds failure_memory_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> remembered_;
    std::deque<std::string> remembered_order_;
    std::unordered_map<std::string, Clock::time_point> failures_;  // digest -> when forgotten
    std::deque<std::string> failures_order_;
};

}  // namespace nimbrel::http
