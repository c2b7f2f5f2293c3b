/*
 * Keeps repeated login failures from flooding the log. Under one mutex each address has an entry
 * that remembers the users already logged and counts what was not logged. Nothing here runs by
 * itself: flush_due() has to be called regularly to log the counts and drop quiet entries.
 */
#include "http/failed_logins.hpp"

#include "core/log.hpp"

#include <algorithm>

namespace nimbrel::http {

std::string printable_user(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned, so that bytes of UTF-8 text are not taken for control characters.
    for (unsigned char c : text.substr(0, 64)) out += c < 0x20 || c == 0x7f || c == '"' ? '?' : char(c);
    return out + (text.size() > 64 ? "...\"" : "\"");
}

// The caller holds mutex_ for as long as it uses the entry returned.
FailedLogins::Address& FailedLogins::at(const std::string& address, Clock::time_point now) {
    if (addresses_.size() >= kAddresses && !addresses_.contains(address)) {
        // Full (a crowd of addresses): the one quiet longest goes, its count logged first.
        auto oldest = std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
            return a.second.last_seen < b.second.last_seen;
        });
        if (oldest->second.more > 0)
            core::logger().error("{} more failed logins from {} in the last minute", oldest->second.more, oldest->first);
        addresses_.erase(oldest);
    }
    Address& entry = addresses_[address];
    entry.last_seen = now;
    return entry;
}

void FailedLogins::count(Address& entry, Clock::time_point now) {
    // Only the first counted failure sets the start, so a steady stream cannot put off its
    // summary.
    if (entry.more++ == 0) entry.counting_since = now;
}

void FailedLogins::failed(const std::string& address, const std::string& user, Clock::time_point now) {
    const std::string shown = printable_user(user);
    std::lock_guard lock(mutex_);
    Address& entry = at(address, now);
    // Names are compared as shown: long ones alike in their first 64 bytes are one user. A ninth
    // name is only counted.
    if (!entry.users_logged.contains(shown) && entry.users_logged.size() < kUsersLoggedPerAddress) {
        entry.users_logged.insert(shown);
        core::logger().error("Basic authentication failed for user {} from {}", shown, address);
        return;
    }
    count(entry, now);
}

void FailedLogins::refused(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    count(at(address, now), now);
}

void FailedLogins::flush_due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        Address& entry = it->second;
        if (entry.more > 0 && now - entry.counting_since >= kSummaryPeriod) {
            core::logger().error("{} more failed logins from {} in the last minute", entry.more, it->first);
            entry.more = 0;
        }
        // Comes after the summary, so an entry just logged can go in the same pass.
        if (entry.more == 0 && now - entry.last_seen >= kForgetAfter) it = addresses_.erase(it);
        else ++it;
    }
}

}  // namespace nimbrel::http
