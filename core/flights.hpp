#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Runs that requests wait on, one per key at a time: the first request for a
// key starts its run, those that come while it goes join it, and when it ends
// each of them is given its result. No thread waits for a run but the one
// that does it. Not thread-safe: the owner's lock guards it, so that looking
// up a stored result and joining a run are one step.
template <typename Result>
class Flights {
public:
    using Waiter = std::function<void(const Result&)>;

    enum class Joined {
        started,  // no run was going: the caller starts one and calls finish() when it ends
        joined,   // the run going will give this waiter its result
        refused,  // `cap` waiters are there already: the waiter was not added
    };
    struct Ticket {
        Joined joined;
        std::uint64_t id = 0;     // for withdraw(); 0 when refused
        bool first_refusal = false;  // the first refusal of this run (to be reported once)
    };

    Ticket join(std::string_view key, Waiter waiter, std::size_t cap) {
        auto [run, starts] = runs_.try_emplace(std::string(key));
        if (run->second.waiters.size() >= cap) {
            const bool first = !std::exchange(run->second.refusal_reported, true);
            if (starts) runs_.erase(run);
            return {Joined::refused, 0, first};
        }
        const std::uint64_t id = ++last_id_;
        run->second.waiters.emplace_back(id, std::move(waiter));
        return {starts ? Joined::started : Joined::joined, id, false};
    }

    // The waiter leaves the run it joined (its client has gone); the run goes on.
    void withdraw(std::string_view key, std::uint64_t id) {
        auto run = runs_.find(key);
        if (run == runs_.end()) return;
        std::erase_if(run->second.waiters, [id](const auto& waiter) { return waiter.first == id; });
    }

    // Ends the run for `key`: its waiters, in the order they came, to be given
    // the result once the lock is released.
    std::vector<Waiter> finish(std::string_view key) {
        std::vector<Waiter> waiters;
        auto run = runs_.find(key);
        if (run == runs_.end()) return waiters;
        for (auto& [id, waiter] : run->second.waiters) waiters.push_back(std::move(waiter));
        runs_.erase(run);
        return waiters;
    }

private:
    struct Run {
        std::vector<std::pair<std::uint64_t, Waiter>> waiters;
        bool refusal_reported = false;
    };
    std::map<std::string, Run, std::less<>> runs_;
    std::uint64_t last_id_ = 0;
};
