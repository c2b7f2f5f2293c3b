/*
 * Runs the sources in order into one buffer, cuts that buffer into parts along the way, and ends
 * with families about the sources themselves. Each source's outcome and time are set aside as it
 * is read, since the families that tell them are written after the last source. SourceHealth
 * exchanges each outcome for the one before it under a mutex, so that scrapes sharing it log a
 * change once.
 */
#include "app/metrics.hpp"

#include "core/log.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace nimbrel::app {

void SourceHealth::report(std::string_view source, const core::Collected& read) {
    // Absence wins when both are set: such a source counts as absent.
    const State now = read.absent ? State::absent : read.failure ? State::failing : State::read;
    std::optional<State> before;
    {
        std::lock_guard lock(mutex_);
        // try_emplace leaves a state already there, which is then exchanged for the new one. For a
        // source not seen before, `before` stays empty and so differs from any state: a first
        // failure is logged, a first good read is not.
        auto [state, added] = states_.try_emplace(std::string(source), now);
        if (!added) before = std::exchange(state->second, now);
    }
    // Only the states are compared, so a source that goes on failing with another message is not
    // logged again. The lock is released by now: the log is written outside it.
    if (before == now) return;
    if (now == State::failing) core::logger().error("Metrics source {} is failing: {}", source, *read.failure);
    if (now == State::absent && before)
        core::logger().error("Metrics source {} is off: {}", source, *read.absent);
    if (now == State::read && before == State::failing) core::logger().error("Metrics source {} has recovered", source);
    if (now == State::read && before == State::absent) core::logger().error("Metrics source {} is on again", source);
}

namespace {

// How one source's read went.
struct SourceRead {
    std::string_view name;
    core::Collected collected;
    double seconds = 0;
};

// What a scrape writes itself is some kB (the rest is shared text): each thread
// keeps the size of its last, so that the next is written without growing its buffer.
thread_local std::size_t last_written_size = 4 * 1024;

}  // namespace

std::string ScrapeText::joined() const {
    std::size_t size = 0;
    for (const auto& part : parts) size += text_of(part).size();
    std::string text;
    text.reserve(size);
    for (const auto& part : parts) text += text_of(part);
    return text;
}

ScrapeText scrape_metrics(std::initializer_list<MetricsSource> sources, SourceHealth& health,
                          std::string_view version) {
    ScrapeText scrape;
    std::string& out = scrape.written;
    // An eighth more than this thread's last scrape: after 8000 bytes, room for 9000.
    out.reserve(last_written_size + last_written_size / 8);
    scrape.parts.reserve(sources.size() + 2);
    std::size_t part_begin = 0;
    // Parts are kept as offsets, since `out` may still move as it grows.
    auto end_part = [&] {
        scrape.parts.push_back({part_begin, out.size()});
        part_begin = out.size();
    };
    std::vector<SourceRead> reads;
    reads.reserve(sources.size());
    for (const auto& source : sources) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t mark = out.size();
        core::Collected collected;
        try {
            collected = source.collect(out);
        } catch (const std::exception& e) {
            collected.failure = e.what();
        }
        // A source that fails is left out whole, unless what it wrote is the part it read.
        if ((collected.failure && !collected.partial) || collected.absent) {
            // Back to where this source began, not to part_begin: a source before it may have left
            // its text in a part still open.
            out.resize(mark);
            collected.shared_text.reset();
        }
        if (collected.shared_text) {
            // Shared text is a part of its own; what was written before it ends its part.
            if (out.size() > part_begin) end_part();
            scrape.parts.push_back({.shared = std::move(collected.shared_text)});
        } else if (source.ends_part) {
            end_part();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double read_seconds = collected.read_seconds.value_or(seconds);
        reads.push_back({source.name, std::move(collected), read_seconds});
    }

    core::append_metric_head(out, "nimbrel_source_up", "1 when the source was read for this scrape, 0 when it failed.",
                             "gauge");
    for (const auto& source : reads) {
        // Before the absent ones are skipped, so that going away is logged.
        health.report(source.name, source.collected);
        if (source.collected.absent) continue;
        core::append_metric_sample(out, "nimbrel_source_up", {{"source", source.name}},
                                   source.collected.failure ? 0.0 : 1.0);
    }
    core::append_metric_head(out, "nimbrel_source_duration_seconds",
                             "Time reading the source took (the containers: their last collection).", "gauge");
    for (const auto& source : reads)
        if (!source.collected.absent)
            core::append_metric_sample(out, "nimbrel_source_duration_seconds", {{"source", source.name}},
                                       source.seconds);
    core::append_metric_head(out, "nimbrel_build_info", "The service's version, as a label; always 1.", "gauge");
    core::append_metric_sample(out, "nimbrel_build_info", {{"version", version}}, 1);
    end_part();
    last_written_size = out.size();
    return scrape;
}

}  // namespace nimbrel::app
