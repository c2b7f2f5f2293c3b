/*
 * Writes one collection's figures as metrics text, and decides when a collection is run and who
 * shares it. A scrape first looks for a recent result, then joins the collection in flight or
 * starts one; run() collects on the blocking thread, stores the result and hands it to those
 * waiting. The mutex guards the last result and the list of waiters, and is held neither during
 * the collection nor while a callback runs.
 */
#include "containers/metrics.hpp"

#include "core/metrics_text.hpp"

namespace {

// There is just one kind of collection, so one key puts all scrapes on the same flight.
constexpr std::string_view kCollectionKey = "containers";

// One family with a sample per container: `value` gives it, or none to leave the sample out.
template <typename Value>
void append_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   const std::vector<ContainerFigures>& containers, Value value) {
    // The head is written even when no container gives a sample.
    append_metric_head(out, name, help, type);
    for (const auto& c : containers)
        if (const std::optional<double> v = value(c))
            append_metric_sample(out, name, {{"name", c.name}, {"id", c.id}}, *v);
}

}  // namespace

void append_container_metrics(std::string& out, const EngineFigures& figures) {
    const auto& containers = figures.containers;
    // Wraps the plain numbers as optionals for append_family; the fields returned without it can
    // be missing, and their sample is then left out.
    auto always = [](double v) { return std::optional(v); };
    append_family(out, "nimbrel_container_cpu_seconds_total", "CPU time the container has used.", "counter",
                  containers, [&](const ContainerFigures& c) { return always(c.cpu_seconds); });
    append_family(out, "nimbrel_container_memory_usage_bytes",
                  "Memory the container uses, less the inactive page cache.", "gauge", containers,
                  [](const ContainerFigures& c) { return c.memory_usage_bytes; });
    append_family(out, "nimbrel_container_memory_limit_bytes", "Memory the container may use.", "gauge", containers,
                  [](const ContainerFigures& c) { return c.memory_limit_bytes; });
    append_family(out, "nimbrel_container_network_receive_bytes_total",
                  "Bytes the container has received, over all its networks.", "counter", containers,
                  [&](const ContainerFigures& c) { return always(c.network_receive_bytes); });
    append_family(out, "nimbrel_container_network_transmit_bytes_total",
                  "Bytes the container has sent, over all its networks.", "counter", containers,
                  [&](const ContainerFigures& c) { return always(c.network_transmit_bytes); });
    append_family(out, "nimbrel_container_block_read_bytes_total", "Bytes the container has read from block devices.",
                  "counter", containers, [&](const ContainerFigures& c) { return always(c.block_read_bytes); });
    append_family(out, "nimbrel_container_block_write_bytes_total",
                  "Bytes the container has written to block devices.", "counter", containers,
                  [&](const ContainerFigures& c) { return always(c.block_write_bytes); });
    append_family(out, "nimbrel_container_pids", "Processes and threads in the container.", "gauge", containers,
                  [](const ContainerFigures& c) { return c.pids; });

    const DaemonFigures& daemon = figures.daemon;
    append_metric_head(out, "nimbrel_docker_containers", "Containers of the Docker daemon, by state.", "gauge");
    append_metric_sample(out, "nimbrel_docker_containers", {{"state", "running"}}, daemon.running);
    append_metric_sample(out, "nimbrel_docker_containers", {{"state", "paused"}}, daemon.paused);
    append_metric_sample(out, "nimbrel_docker_containers", {{"state", "stopped"}}, daemon.stopped);
    append_metric(out, "nimbrel_docker_images", "Images the Docker daemon holds.", "gauge", daemon.images);
    append_metric_head(out, "nimbrel_docker_info", "The Docker daemon's storage driver and version, as labels; always 1.",
                       "gauge");
    // The facts are in the labels; the value 1 only gives them a sample to hang on.
    append_metric_sample(out, "nimbrel_docker_info",
                         {{"storage_driver", daemon.storage_driver}, {"server_version", daemon.server_version}}, 1);
}

ContainerFiguresSource::ContainerFiguresSource(std::function<EngineFigures()> collect, Clock clock)
    : collect_(std::move(collect)), clock_(std::move(clock)) {}

// The caller must hold mutex_.
ContainerFiguresSource::Result ContainerFiguresSource::fresh_locked() const {
    // The age counts from the end of the collection, and the bound is exclusive: one that finished
    // at 100 s serves at 104.9 s but no longer at 105 s.
    if (last_ && clock_() - last_->finished_at < kContainerFiguresReuse) return last_;
    return nullptr;
}

ContainerFiguresSource::Result ContainerFiguresSource::fresh() {
    std::lock_guard lock(mutex_);
    return fresh_locked();
}

Withdraw ContainerFiguresSource::wait(std::function<void(Result)> ready, const RunBlocking& run_blocking) {
    std::unique_lock lock(mutex_);
    if (Result serving = fresh_locked()) {
        // Unlocked first, as `ready` may call back into this source and the mutex is not
        // recursive.
        lock.unlock();
        ready(serving);
        return [] {};
    }
    // Joined under the same lock as the check above, so a collection cannot end unnoticed between
    // the two. `ready` is not moved, because a refused scrape still needs it.
    auto ticket = in_flight_.join(kCollectionKey, ready, kMaxScrapesPerCollection);
    lock.unlock();
    using Joined = Flights<Result>::Joined;
    if (ticket.joined == Joined::refused) {
        auto busy = std::make_shared<ContainerCollection>();
        busy->failure = "more than " + std::to_string(kMaxScrapesPerCollection) +
                        " scrapes are waiting for one collection of the container figures";
        // This failure goes to the refused scrape alone: it is not stored in last_, so later
        // scrapes are not served it.
        ready(busy);
        return [] {};
    }
    // Only the scrape that started the flight hands out the work. The lock is already released,
    // since run() takes it too.
    if (ticket.joined == Joined::started) run_blocking([this] { run(); });
    return [this, id = ticket.id] {
        std::lock_guard withdrawing(mutex_);
        in_flight_.withdraw(kCollectionKey, id);
    };
}

// Must reach finish() however the collection ends, or the flight would stay open and its waiters
// would get no answer; hence the catch of everything.
void ContainerFiguresSource::run() {
    auto result = std::make_shared<ContainerCollection>();
    const auto started = clock_();
    try {
        result->figures = collect_();
    } catch (const std::exception& e) {
        result->failure = e.what();
    } catch (...) {
        result->failure = "unknown failure";
    }
    result->finished_at = clock_();
    result->duration_seconds = std::chrono::duration<double>(result->finished_at - started).count();
    std::vector<Flights<Result>::Waiter> waiters;
    {
        // Storing the result and closing the flight are one step: a scrape has either joined in
        // time to be among the waiters or finds the new last_. Apart, they would let a scrape slip
        // between and start a needless collection.
        std::lock_guard lock(mutex_);
        last_ = result;
        waiters = in_flight_.finish(kCollectionKey);
    }
    for (const auto& waiter : waiters) waiter(result);
}
