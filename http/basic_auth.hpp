#pragma once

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
class BasicAuth {
public:
    // Maximum of remembered pairs; the oldest is forgotten first.
    static constexpr std::size_t kRememberedPairs = 100;

    // Throws ConfigError naming "basic_auth_users.<user>" for a hash that is no bcrypt hash.
    explicit BasicAuth(const std::vector<std::pair<std::string, std::string>>& users);

    // Fast: the pair was verified before.
    bool remembered(const Credentials& credentials) const;

    // Slow (one bcrypt, also for an unknown user, so that the time taken tells
    // nothing of which users exist); a right pair is remembered.
    bool verify(const Credentials& credentials);

private:
    std::string digest(const Credentials& credentials) const;

    std::unordered_map<std::string, std::string> hashes_;  // user -> bcrypt hash
    std::string dummy_hash_;  // of the highest cost among the users'
    std::string salt_;        // of the remembered digests, random per process
    mutable std::mutex mutex_;
    std::unordered_set<std::string> remembered_;
    std::deque<std::string> remembered_order_;
};

}  // namespace nimbrel::http
