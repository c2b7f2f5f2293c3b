/*
 * Turns counters read at intervals into rates a second. The timer's one thread runs tick(), which
 * has the sampler read its sources and then arms the timer for the next deadline. sample() moves
 * each source's latest reading to previous and puts the new one in its place. readings() hands out
 * a copy of that pair, and rate() works on the copy without the lock, since a published reading is
 * no longer changed.
 */
#include "core/sampler.hpp"

#include "core/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>

namespace nimbrel::core {

const Counters* Reading::find(std::string_view subject, std::size_t hint) const {
    if (!subjects) return nullptr;
    // The hint only saves the search: the name there is compared first, so a wrong hint costs
    // time, not a wrong answer.
    if (hint < subjects->size() && (*subjects)[hint].first == subject) return &(*subjects)[hint].second;
    for (const auto& [name, counters] : *subjects)
        if (name == subject) return &counters;
    return nullptr;
}

std::optional<double> ReadingPair::rate(std::string_view subject, std::size_t index, std::size_t hint) const {
    if (!previous || !latest) return std::nullopt;
    const Counters* before = previous->find(subject, hint);
    const Counters* after = latest->find(subject, hint);
    if (!before || !after || index >= before->size() || index >= after->size()) return std::nullopt;
    const auto& from = (*before)[index];
    const auto& to = (*after)[index];
    // Checked before the subtraction, which is unsigned and would wrap to a huge number; equal
    // counters pass and give 0.
    if (!from || !to || *to < *from) return std::nullopt;
    const std::chrono::duration<double> seconds = latest->at - previous->at;
    if (seconds.count() <= 0) return std::nullopt;
    return static_cast<double>(*to - *from) / seconds.count();
}

Sampler::Sampler(std::vector<SamplerSource> sources, SamplerClock clock, AfterSample after)
    : clock_(std::move(clock)), after_(std::move(after)) {
    for (auto& source : sources) tracked_.push_back({std::move(source), {}});
}

void Sampler::sample() {
    const auto at = clock_();
    for (std::size_t i = 0; i < tracked_.size(); ++i) {
        auto reading = std::make_shared<Reading>(Reading{at, std::nullopt});
        std::string failure;
        try {
            // Read without the lock, so a slow source does not hold up readings().
            reading->subjects = tracked_[i].source.read();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::lock_guard lock(mutex_);
        Tracked& tracked = tracked_[i];
        if (!reading->subjects && !tracked.failing && tracked.has_read)
            logger().warn("Sampling {} failed: {}; its rates are absent until it reads again", tracked.source.name,
                          failure);
        else if (reading->subjects && tracked.failing)
            logger().info("Sampling {} reads again", tracked.source.name);
        tracked.failing = !reading->subjects && tracked.has_read;
        tracked.has_read = tracked.has_read || reading->subjects.has_value();
        // A gap is shifted in too, so one failed reading leaves two samplings without a rate: once
        // as latest, once as previous.
        tracked.pair = {std::move(tracked.pair.latest), std::move(reading)};
    }
    // The lock is released by now, so the callback can call readings().
    if (after_) after_(at);
}

ReadingPair Sampler::readings(std::string_view source) const {
    std::lock_guard lock(mutex_);
    for (const auto& tracked : tracked_)
        if (tracked.source.name == source) return tracked.pair;
    return {};
}

struct SamplerTimer::State {
    std::shared_ptr<Sampler> sampler;
    std::chrono::steady_clock::duration interval;
    boost::asio::io_context context{1};
    boost::asio::steady_timer timer{context};

    void tick() {
        sampler->sample();
        // From the last deadline, so the interval does not drift by the reading's time;
        // deadlines a slow reading overran are skipped, not made up in a burst of
        // readings a moment apart (whose rates would be 0 or a spike).
        auto next = timer.expiry() + interval;
        // With a 5 s interval, next at 10 s and now at 22 s, 12 / 5 rounds down to 2 and next
        // becomes 10 + 10 + 5 = 25 s. The test on the interval keeps a 0 out of the division.
        if (const auto now = std::chrono::steady_clock::now(); next <= now && interval.count() > 0)
            next += (now - next) / interval * interval + interval;
        timer.expires_at(next);
        timer.async_wait([this](const boost::system::error_code& error) {
            if (!error) tick();
        });
    }
};

SamplerTimer::SamplerTimer(std::shared_ptr<Sampler> sampler, std::chrono::steady_clock::duration interval)
    : state_(std::make_unique<State>()) {
    state_->sampler = std::move(sampler);
    state_->interval = interval;
    state_->timer.expires_at(std::chrono::steady_clock::now());
    // Posted before the thread starts, so run() finds work and does not return at once.
    boost::asio::post(state_->context, [state = state_.get()] { state->tick(); });
    thread_ = std::thread([state = state_.get()] { state->context.run(); });
}

SamplerTimer::~SamplerTimer() {
    // A reading under way is finished first; the join must come before state_ is freed, as the
    // handlers hold a bare pointer to it.
    state_->context.stop();
    thread_.join();
}

}  // namespace nimbrel::core
