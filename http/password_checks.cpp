/*
 * Runs password checks on its own threads and calls the waiting callers back with the verdict.
 * submit() joins an equal check or queues a new one under its address, next() picks the check
 * whose address has the turn, and work() verifies it. One mutex covers the queues and counts; it
 * is released for the verification, the failure log and the callbacks, so none of these holds up
 * submit().
 */
#include "http/password_checks.hpp"

#include <chrono>

namespace nimbrel::http {

PasswordChecks::PasswordChecks(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { work(); });
}

PasswordChecks::~PasswordChecks() {
    stop();
}

void PasswordChecks::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

bool PasswordChecks::submit(std::shared_ptr<BasicAuth> auth, const std::string& address, Credentials credentials,
                            Done done) {
    // The digest is salted per configuration: equal keys are equal pairs under the same users.
    std::string key = auth->digest(credentials);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // The pointer is compared too: an equal key under another auth gets a check of its own.
        // Joining takes no slot of the address's limit.
        if (auto found = in_flight_.find(key); found != in_flight_.end() && found->second->auth == auth) {
            found->second->waiting.push_back(std::move(done));
            return true;
        }
        std::size_t& count = per_address_[address];
        if (count >= kWaitingPerAddress) return false;
        ++count;
        auto check = std::make_shared<Check>(
            Check{std::move(auth), std::move(credentials), address, key, {}});
        check->waiting.push_back(std::move(done));
        in_flight_.insert_or_assign(std::move(key), check);
        auto& queue = queues_[address];
        // An address stands in turns_ once, exactly while its queue holds checks; next() relies on
        // this when it takes the front unchecked.
        if (queue.empty()) turns_.push_back(address);
        queue.push_back(std::move(check));
    }
    wake_.notify_one();
    return true;
}

std::shared_ptr<PasswordChecks::Check> PasswordChecks::next() {
    if (turns_.empty()) return nullptr;
    // With a1 and a2 queued for A, then b1 for B, the order is a1, b1, a2.
    std::string address = std::move(turns_.front());
    turns_.pop_front();
    auto queue = queues_.find(address);
    auto check = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) queues_.erase(queue);
    else turns_.push_back(std::move(address));  // its next check waits for every other address's turn
    return check;
}

void PasswordChecks::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        // Wakes at least once a second for the failure log's minute counts, busy or idle.
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || !turns_.empty(); });
        if (stopping_) return;
        // next_flush_ moves on before the lock is released, so one thread flushes and the others
        // pass by.
        if (const auto now = std::chrono::steady_clock::now(); now >= next_flush_) {
            next_flush_ = now + std::chrono::seconds(1);
            lock.unlock();
            failed_logins_.flush_due(now);
            lock.lock();
        }
        auto check = next();
        if (!check) continue;
        lock.unlock();
        const bool right = check->auth->verify(check->credentials);
        if (!right) failed_logins_.failed(check->address, check->credentials.user);
        lock.lock();
        // Joining ends here: whoever asks after this finds the verdict remembered.
        if (auto found = in_flight_.find(check->key); found != in_flight_.end() && found->second == check)
            in_flight_.erase(found);
        // The slot is freed before the callbacks run, so a callback that submits again finds it.
        if (auto count = per_address_.find(check->address); count != per_address_.end() && --count->second == 0)
            per_address_.erase(count);
        // No caller can join this check any more, so the list is complete when it is taken.
        auto waiting = std::move(check->waiting);
        lock.unlock();
        for (auto& done : waiting) done(right);
        lock.lock();
    }
}

}  // namespace nimbrel::http
