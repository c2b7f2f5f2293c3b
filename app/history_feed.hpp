#pragma once

#include "containers/engine/figures_source.hpp"
#include "core/history.hpp"
#include "core/sampler.hpp"
#include "kernel/network.hpp"
#include "kernel/sensors.hpp"
#include "statefiles/state_file.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::app {

// Container figures go into the history at most this often: each collection
// costs the Docker daemon real work.
inline constexpr std::chrono::seconds kContainerHistoryInterval{60};

// The interfaces kinds whose rates are kept (those the page shows).
inline constexpr std::string_view kHistoryInterfaceKinds[] = {"physical", "bond", "bridge"};

// A series' name: "group/figure" or "group/subject/figure".
std::string series_name(std::string_view group, std::string_view subject, std::string_view figure);

// Where the history's figures are read, besides the sampler's own readings.
struct HistoryFeedSources {
    std::shared_ptr<const statefiles::StateFiles> state_files;
    std::string meminfo, loadavg;
    std::shared_ptr<const kernel::InterfaceDirectory> interfaces;
    std::shared_ptr<kernel::SensorReader> sensors;
    std::function<std::chrono::steady_clock::time_point()> steady_clock;  // the sampler's
    std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// Puts the NAS's figures into the history: after each sampling the system's
// (CPU, memory, load, interfaces, disks, shares, sensors), and the running
// containers' from the collection the scrape uses, at most once a minute.
class HistoryFeed {
public:
    // Asks the containers' figures: gives `done` a collection (at once or later, from any thread).
    using AskContainers = std::function<void(std::function<void(containers::ContainerFiguresSource::Result)> done,
                                             const containers::RunBlocking& run_blocking)>;

    HistoryFeed(HistoryFeedSources sources, std::shared_ptr<core::History> history);
    ~HistoryFeed();

    // Called after each sampling, on the sampler's thread.
    void after_sample(const core::Sampler& sampler, std::chrono::steady_clock::time_point at);

    // Where container figures come from; none until set.
    void ask_containers_with(AskContainers ask);

    // The system's figures now, as series readings; a source that fails gives none.
    std::vector<core::HistoryReading> system_readings(const core::Sampler& sampler) const;

    // The running containers' figures of a collection (CPU as a rate since the
    // last collection seen, so none for a container's first).
    std::vector<core::HistoryReading> container_readings(const containers::ContainerCollection& collection,
                                                         std::chrono::steady_clock::time_point at);

    const std::shared_ptr<core::History>& history() const { return history_; }

private:
    void take_containers(const containers::ContainerFiguresSource::Result& collection);

    HistoryFeedSources sources_;
    std::shared_ptr<core::History> history_;
    std::mutex mutex_;
    AskContainers ask_;
    std::optional<std::chrono::steady_clock::time_point> last_asked_;
    struct CpuSeen {
        double seconds;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::string, CpuSeen, std::less<>> cpu_seen_;  // by container id
    boost::asio::thread_pool collecting_{1};  // last: joined before the rest goes
};

}  // namespace nimbrel::app
