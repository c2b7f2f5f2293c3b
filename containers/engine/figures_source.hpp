#pragma once

#include "containers/engine/container_collection.hpp"
#include "containers/engine/engine_client.hpp"
#include "containers/single_flight.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbrel::containers {

// A finished collection serves the scrapes that come this long after it: the
// scrapes that come together share one, and none is answered from older figures.
inline constexpr auto kContainerFiguresReuse = std::chrono::seconds(1);
// Scrapes that may wait on one collection; beyond them a scrape goes without the containers.
inline constexpr std::size_t kMaxScrapesPerCollection = 64;
// A failure that took this long (a daemon that does not answer) serves the next
// scrapes too, so that they do not each wait for it; a quicker one (no socket,
// a refusal) is asked again at once, so a daemon back from a restart is seen
// by the next scrape.
inline constexpr auto kSlowCollection = std::chrono::seconds(1);

// The containers' figures for the metrics: one collection at a time, on the
// waiting pool. A scrape that comes while one runs joins it and shares its
// outcome; a finished collection, figures or a slow failure, serves the
// scrapes of the next kContainerFiguresReuse. It never runs the docker tool and shares nothing
// with the container routes' cache.
class ContainerFiguresSource {
public:
    using Result = std::shared_ptr<const ContainerCollection>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ContainerFiguresSource(std::function<EngineFigures()> collect,
                                    Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Gives `done` the serving collection at once, or the one it joins or
    // starts (on `run_blocking`) when that ends; past kMaxScrapesPerCollection
    // scrapes on one collection, a failed one at once. Returns what withdraws it.
    // The source must outlive the work it hands to `run_blocking`.
    Withdraw get(std::function<void(Result)> done, const RunBlocking& run_blocking);

private:
    ContainerCollection collect() const;

    std::function<EngineFigures()> collect_;
    Clock clock_;
    SingleFlight<ContainerCollection> flight_;
};

}  // namespace nimbrel::containers
