#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::containers {

// Hands blocking work to threads of their own (the server's, for the routes).
using RunBlocking = std::function<void(std::function<void()>)>;

// Takes a caller off the run it waits on (its client has gone); the run goes on.
using Withdraw = std::function<void()>;

// Slow work that many callers wait on, run once at a time per key: the first
// caller for a key starts the run on `run_blocking`, those that come while it
// goes join it, and when it ends each of them is given its result, in the
// order they came, on the thread that ran it. No thread waits for a run but
// the one that does it. The result of the run that ended last, whatever its
// key, is stored and given at once to the callers for its key while it is fresh
// (the container cache holds one entry in all; the collection has one key).
//
// `Result` says whether it is a failure: `bool failed() const`.
template <typename Result>
class SingleFlight {
public:
    using Shared = std::shared_ptr<const Result>;  // one result for all its callers, never changed
    using Done = std::function<void(Shared)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Rules {
        std::size_t max_waiters;                     // callers one run takes; the next ones are refused
        std::chrono::steady_clock::duration keep_for;  // a result serves this long after its run ended
        // Whether a failed result serves too; else the next caller runs again. None: never.
        std::function<bool(const Result&)> keep_failure;
        Clock clock = [] { return std::chrono::steady_clock::now(); };
    };

    // How a call was taken.
    struct Call {
        enum class How {
            served,   // `done` was given the stored result, before call() returned
            started,  // a run began; `done` gets its result
            joined,   // the run going gives `done` its result
            refused,  // `max_waiters` wait on the run already: `done` is never called
        };
        How how;
        bool first_refusal = false;  // the first caller refused on this run (to be reported once)
        Withdraw withdraw = {};     // for a caller that started or joined a run
    };

    explicit SingleFlight(Rules rules) : rules_(std::move(rules)) {}
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    // Gives `done` the stored result for `key` while it is fresh; or joins the
    // run for `key` in flight; or starts one, handing `work` to `run_blocking`.
    // `work` must not throw: its failures are results too. The flight must
    // outlive the work it hands on.
    Call call(const std::string& key, std::function<Result()> work, Done done, const RunBlocking& run_blocking) {
        std::unique_lock lock(mutex_);
        if (result_ && result_key_ == key && rules_.clock() - result_at_ < rules_.keep_for) {
            Shared result = result_;
            lock.unlock();
            done(std::move(result));
            return {Call::How::served};
        }
        auto [run, starts] = runs_.try_emplace(key);
        if (run->second.waiters.size() >= rules_.max_waiters) {
            const bool first = !std::exchange(run->second.refusal_reported, true);
            if (starts) runs_.erase(run);
            return {Call::How::refused, first};
        }
        const std::uint64_t id = ++last_id_;
        run->second.waiters.emplace_back(id, std::move(done));
        lock.unlock();
        if (starts) run_blocking([this, key, work = std::move(work)] { finish(key, std::make_shared<const Result>(work())); });
        return {starts ? Call::How::started : Call::How::joined, false, [this, key, id] { withdraw(key, id); }};
    }

    // Drops the stored result: the next caller runs afresh.
    void forget() {
        std::lock_guard lock(mutex_);
        result_.reset();
    }

private:
    void withdraw(const std::string& key, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto run = runs_.find(key);
        if (run == runs_.end()) return;
        std::erase_if(run->second.waiters, [id](const auto& waiter) { return waiter.first == id; });
    }

    void finish(const std::string& key, Shared result) {
        std::vector<std::pair<std::uint64_t, Done>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (!result->failed() || (rules_.keep_failure && rules_.keep_failure(*result))) {
                result_ = result;
                result_key_ = key;
                result_at_ = rules_.clock();
            }
            auto run = runs_.find(key);
            waiters = std::move(run->second.waiters);
            runs_.erase(run);
        }
        for (const auto& [id, done] : waiters) done(result);
    }

    struct Run {
        std::vector<std::pair<std::uint64_t, Done>> waiters;
        bool refusal_reported = false;
    };

    const Rules rules_;
    std::mutex mutex_;
    std::map<std::string, Run, std::less<>> runs_;
    std::uint64_t last_id_ = 0;
    Shared result_;  // of the run that ended last, while it may serve
    std::string result_key_;
    std::chrono::steady_clock::time_point result_at_;
};

}  // namespace nimbrel::containers
