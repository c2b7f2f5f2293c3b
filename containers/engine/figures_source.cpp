/*
 * Turns one collection of container figures into a result that many scrapes can share. `get` hands
 * `collect` to the single flight, and the outcome, either figures with their rendered text or a
 * failure, goes to `done`. Exceptions become failure texts in the result, so a waiting scrape gets
 * an answer either way.
 */
#include "containers/engine/figures_source.hpp"

#include "containers/engine/container_metrics.hpp"

namespace nimbrel::containers {

namespace {

const std::string kCollectionKey = "containers";

}  // namespace

ContainerFiguresSource::ContainerFiguresSource(std::function<EngineFigures()> collect, Clock clock)
    : collect_(std::move(collect)),
      clock_(std::move(clock)),
      flight_({.max_waiters = kMaxScrapesPerCollection,
               .keep_for = kContainerFiguresReuse,
               .keep_failure =
                   [](const ContainerCollection& c) {
                       // A failure after 0.2 s gives false and is not kept; one after 1 s or more
                       // is.
                       return c.duration_seconds >= std::chrono::duration<double>(kSlowCollection).count();
                   },
               .clock = clock_}) {}

ContainerCollection ContainerFiguresSource::collect() const {
    ContainerCollection result;
    const auto started = clock_();
    try {
        result.figures = collect_();
        // Inside the try as well: if rendering throws, the result carries a failure although
        // `figures` is already set.
        result.text = container_families(*result.figures);
    } catch (const EngineAbsent& e) {
        result.failure = e.what();
        result.absent = true;
    } catch (const std::exception& e) {
        result.failure = e.what();
    } catch (...) {
        result.failure = "unknown failure";
    }
    // Set after failures too, since `keep_failure` decides by it.
    result.duration_seconds = std::chrono::duration<double>(clock_() - started).count();
    return result;
}

Withdraw ContainerFiguresSource::get(std::function<void(Result)> done, const RunBlocking& run_blocking) {
    // `done` is passed without a move because the refusal below still calls it, before `get`
    // returns.
    auto call = flight_.call(kCollectionKey, [this] { return collect(); }, done, run_blocking);
    if (call.how == SingleFlight<ContainerCollection>::Call::How::refused) {
        auto busy = std::make_shared<ContainerCollection>();
        busy->failure = "more than " + std::to_string(kMaxScrapesPerCollection) +
                        " scrapes are waiting for one collection of the container figures";
        done(std::move(busy));
    }
    return std::move(call.withdraw);
}

}  // namespace nimbrel::containers
