#pragma once

#include "containers/engine_client.hpp"
#include "core/flights.hpp"
#include "core/waiting.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// nimbrel_container_* per running container (labels name and id) and
// nimbrel_docker_* for the daemon, from one collection's figures.
void append_container_metrics(std::string& out, const EngineFigures& figures);

// A finished collection serves the scrapes that come this long after it.
inline constexpr auto kContainerFiguresReuse = std::chrono::seconds(5);
// Scrapes that may wait on one collection; beyond them a scrape goes without the containers.
inline constexpr std::size_t kMaxScrapesPerCollection = 64;

// How one collection ended, as the scrapes see it.
struct ContainerCollection {
    std::optional<EngineFigures> figures;  // or
    std::string failure;                   // why there are none
    double duration_seconds = 0;
    std::chrono::steady_clock::time_point finished_at;
};

// The containers' figures for the metrics: one collection at a time, on the
// waiting pool. A scrape that comes while one runs joins it and shares its
// outcome; a finished collection, figures or failure, serves the scrapes of the
// next kContainerFiguresReuse. It never runs the docker tool and shares nothing
// with the container routes' cache.
class ContainerFiguresSource {
public:
    using Result = std::shared_ptr<const ContainerCollection>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ContainerFiguresSource(std::function<EngineFigures()> collect,
                                    Clock clock = [] { return std::chrono::steady_clock::now(); });
    ContainerFiguresSource(const ContainerFiguresSource&) = delete;
    ContainerFiguresSource& operator=(const ContainerFiguresSource&) = delete;

    // The last collection while it serves, or null.
    Result fresh();

    // Gives `ready` the serving collection at once, or the one it joins or
    // starts (on `run_blocking`) when that ends. Returns what withdraws it.
    // The source must outlive the work it hands to `run_blocking`.
    Withdraw wait(std::function<void(Result)> ready, const RunBlocking& run_blocking);

private:
    Result fresh_locked() const;
    void run();

    std::function<EngineFigures()> collect_;
    Clock clock_;
    std::mutex mutex_;
    Result last_;
    Flights<Result> in_flight_;
};
