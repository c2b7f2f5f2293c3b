#include "containers/metrics.hpp"

namespace {

constexpr std::string_view kCollectionKey = "containers";

MetricFamily per_container(std::string_view name, std::string_view help, std::string_view type) {
    return {name, help, type, {}};
}

MetricSample container_sample(const ContainerFigures& container, double value) {
    return {{{"name", container.name}, {"id", container.id}}, value};
}

}  // namespace

std::vector<MetricFamily> container_families(const EngineFigures& figures) {
    auto cpu = per_container("nimbrel_container_cpu_seconds_total", "CPU time the container has used.", "counter");
    auto memory = per_container("nimbrel_container_memory_usage_bytes",
                                "Memory the container uses, less the inactive page cache.", "gauge");
    auto limit = per_container("nimbrel_container_memory_limit_bytes", "Memory the container may use.", "gauge");
    auto received = per_container("nimbrel_container_network_receive_bytes_total",
                                  "Bytes the container has received, over all its networks.", "counter");
    auto sent = per_container("nimbrel_container_network_transmit_bytes_total",
                              "Bytes the container has sent, over all its networks.", "counter");
    auto read = per_container("nimbrel_container_block_read_bytes_total", "Bytes the container has read from block devices.",
                              "counter");
    auto written = per_container("nimbrel_container_block_write_bytes_total",
                                 "Bytes the container has written to block devices.", "counter");
    auto pids = per_container("nimbrel_container_pids", "Processes and threads in the container.", "gauge");
    for (const auto& c : figures.containers) {
        cpu.samples.push_back(container_sample(c, c.cpu_seconds));
        if (c.memory_usage_bytes) memory.samples.push_back(container_sample(c, *c.memory_usage_bytes));
        if (c.memory_limit_bytes) limit.samples.push_back(container_sample(c, *c.memory_limit_bytes));
        received.samples.push_back(container_sample(c, c.network_receive_bytes));
        sent.samples.push_back(container_sample(c, c.network_transmit_bytes));
        read.samples.push_back(container_sample(c, c.block_read_bytes));
        written.samples.push_back(container_sample(c, c.block_write_bytes));
        if (c.pids) pids.samples.push_back(container_sample(c, *c.pids));
    }
    const DaemonFigures& daemon = figures.daemon;
    MetricFamily containers{"nimbrel_docker_containers", "Containers of the Docker daemon, by state.", "gauge",
                            {{{{"state", "running"}}, daemon.running},
                             {{{"state", "paused"}}, daemon.paused},
                             {{{"state", "stopped"}}, daemon.stopped}}};
    MetricFamily info{"nimbrel_docker_info", "The Docker daemon's storage driver and version, as labels; always 1.",
                      "gauge",
                      {{{{"storage_driver", daemon.storage_driver}, {"server_version", daemon.server_version}}, 1}}};
    return {std::move(cpu),
            std::move(memory),
            std::move(limit),
            std::move(received),
            std::move(sent),
            std::move(read),
            std::move(written),
            std::move(pids),
            std::move(containers),
            single_value_family("nimbrel_docker_images", "Images the Docker daemon holds.", "gauge", daemon.images),
            std::move(info)};
}

ContainerFiguresSource::ContainerFiguresSource(std::function<EngineFigures()> collect, Clock clock)
    : collect_(std::move(collect)), clock_(std::move(clock)) {}

ContainerFiguresSource::Result ContainerFiguresSource::fresh_locked() const {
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
        lock.unlock();
        ready(serving);
        return [] {};
    }
    auto ticket = in_flight_.join(kCollectionKey, ready, kMaxScrapesPerCollection);
    lock.unlock();
    using Joined = Flights<Result>::Joined;
    if (ticket.joined == Joined::refused) {
        auto busy = std::make_shared<ContainerCollection>();
        busy->failure = "more than " + std::to_string(kMaxScrapesPerCollection) +
                        " scrapes are waiting for one collection of the container figures";
        ready(busy);
        return [] {};
    }
    if (ticket.joined == Joined::started) run_blocking([this] { run(); });
    return [this, id = ticket.id] {
        std::lock_guard withdrawing(mutex_);
        in_flight_.withdraw(kCollectionKey, id);
    };
}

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
        std::lock_guard lock(mutex_);
        last_ = result;
        waiters = in_flight_.finish(kCollectionKey);
    }
    for (const auto& waiter : waiters) waiter(result);
}
