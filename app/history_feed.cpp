/*
 * Gathers the system's and the containers' figures and records them in the history. after_sample
 * reads the system's figures on the calling thread, then asks for container figures if the
 * interval has passed; these come back through take_containers, possibly on another thread. mutex_
 * guards what the two sides share: the asking function, the time of the last asking and the CPU
 * seconds last seen for each container. A source that throws leaves a gap in its series, while the
 * others are still recorded.
 */
#include "app/history_feed.hpp"

#include "core/log.hpp"
#include "core/held_file.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "statefiles/array.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/summaries.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <exception>

namespace nimbrel::app {

namespace {

// The same words as the unit enum in history_schema, so a new unit belongs in both.
constexpr std::string_view kPercent = "percent", kBytes = "bytes", kBytesPerSecond = "bytes_per_second",
                           kCelsius = "celsius", kPerSecond = "per_second", kBoolean = "boolean", kLoad = "load";

// The chips that are CPUs (hwmon drivers and thermal zone types), as the page
// tells them: one of these names, whole ("k10temp 0000:00:18.3" is one). No
// std::regex: compiling one races with any other thread's on the C++ library's
// shared character tables.
bool is_cpu_chip(std::string_view chip) {
    static constexpr std::string_view kCpuChips[] = {"coretemp",    "k8temp",      "k10temp",     "zenpower",
                                                     "via_cputemp", "cpu_thermal", "cpu-thermal", "x86_pkg_temp"};
    auto word_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    // The character after the name must not continue the word: "coretemp-isa-0000" counts,
    // "k10temp2" does not.
    for (std::string_view name : kCpuChips)
        if (chip.starts_with(name) && (chip.size() == name.size() || !word_char(chip[name.size()]))) return true;
    return false;
}

// The whole text must be a number: "0.52" gives 0.52, while "0.52x" and an empty text give none.
std::optional<double> number_of(std::string_view text) {
    double value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Each group of figures on its own: one that fails leaves its series a gap.
template <typename Read>
void each_group(Read read) {
    // Readings that were added before the exception stay in the list.
    try {
        read();
    } catch (const std::exception&) {
    }
}

}  // namespace

// An empty subject is left out together with its slash: "load/1m", but "disk/disk1/spun_down".
// Clients ask for series by these names, so changing one breaks their queries.
std::string series_name(std::string_view group, std::string_view subject, std::string_view figure) {
    std::string name(group);
    name += '/';
    if (!subject.empty()) {
        name += subject;
        name += '/';
    }
    name += figure;
    return name;
}

HistoryFeed::HistoryFeed(HistoryFeedSources sources, std::shared_ptr<core::History> history)
    : sources_(std::move(sources)), history_(std::move(history)) {}

// Work posted to the pool uses this object, so it is waited for while the members still exist.
HistoryFeed::~HistoryFeed() { collecting_.join(); }

std::vector<core::HistoryReading> HistoryFeed::system_readings(const core::Sampler& sampler) const {
    std::vector<core::HistoryReading> out;
    auto add = [&](std::string_view group, std::string_view subject, std::string_view figure, std::string_view unit,
                   std::optional<double> value) {
        // A missing value is still added, so that the series is known and shows a gap.
        out.push_back({series_name(group, subject, figure), unit, value});
    };
    each_group([&] {
        const auto cpu = statefiles::extract_cpu_summary(sources_.state_files->cpu.scan()->scanned);
        // "cpu" is the whole machine; without it the first section.
        const statefiles::CpuSummary* whole = nullptr;
        for (const auto& [name, summary] : cpu)
            if (statefiles::clean_name(name) == "cpu") whole = &summary;
        if (!whole && !cpu.empty()) whole = &cpu.begin()->second;
        if (whole) add("cpu", {}, "percent", kPercent, static_cast<double>(whole->usage));
    });
    each_group([&] {
        const std::string_view text = core::read_held_file(sources_.meminfo);
        const auto values = kernel::read_meminfo_values(text);
        // A missing line counts as 0, and without a total the group ends before dividing by it.
        // With 8000000 kB in total and 6000000 available, 25 percent and 2048000000 bytes are
        // used.
        const auto total = kernel::kilobytes_of(values.total.value_or("0"));
        const auto available = kernel::kilobytes_of(values.available.value_or("0"));
        if (total <= 0) return;
        add("memory", {}, "percent", kPercent, static_cast<double>(total - available) / static_cast<double>(total) * 100);
        add("memory", {}, "used_bytes", kBytes, static_cast<double>(total - available) * 1024);
    });
    each_group([&] {
        const std::string_view text = core::read_held_file(sources_.loadavg);
        add("load", {}, "1m", kLoad, number_of(kernel::load_average_words(text)[0]));
    });
    each_group([&] {
        const auto rates = sampler.readings("network");
        // Without a latest reading there are no names to go by, so no network series are added
        // this time.
        if (!rates.latest || !rates.latest->subjects) return;
        const auto kinds = sources_.interfaces->last_read();
        std::size_t i = 0;
        for (const auto& [name, counters] : *rates.latest->subjects) {
            // Counted before the test below can skip an interface, because the hint is the name's
            // position among all the subjects of the latest reading.
            const std::size_t hint = i++;
            auto it = kinds->find(name);
            if (it == kinds->end() || std::ranges::find(kHistoryInterfaceKinds, it->second.kind) ==
                                          std::end(kHistoryInterfaceKinds))
                continue;
            add("network", name, "receive_bytes_per_second", kBytesPerSecond,
                rates.rate(name, kernel::kReceiveBytes, hint));
            add("network", name, "transmit_bytes_per_second", kBytesPerSecond,
                rates.rate(name, kernel::kTransmitBytes, hint));
        }
    });
    each_group([&] {
        const auto rates = sampler.readings("disks");
        const auto scan = sources_.state_files->disks.scan();
        std::size_t i = 0;
        for (const auto& [name, disk] : statefiles::clean_names(statefiles::extract_disks_summary(scan->scanned))) {
            const std::size_t hint = i++;
            // A disk whose state is unknown counts as awake. For one asleep the temperature is
            // left a gap, even if the state file still gives a figure.
            const bool asleep = disk.spun_down.value_or(false);
            std::optional<double> celsius;
            if (disk.temperature && !asleep) celsius = static_cast<double>(*disk.temperature);
            std::optional<double> spun_down;
            if (disk.spun_down) spun_down = *disk.spun_down ? 1 : 0;
            add("disk", name, "temperature_celsius", kCelsius, celsius);
            add("disk", name, "spun_down", kBoolean, spun_down);
            add("disk", name, "reads_per_second", kPerSecond, rates.rate(name, statefiles::kDiskReads, hint));
            add("disk", name, "writes_per_second", kPerSecond, rates.rate(name, statefiles::kDiskWrites, hint));
        }
    });
    each_group([&] {
        const auto scan = sources_.state_files->shares.scan();
        for (const auto& [name, share] : statefiles::clean_names(statefiles::extract_shares_summary(scan->scanned)))
            add("share", name, "used_percent", kPercent, share.percent_used);
    });
    each_group([&] {
        // The beat's reading, which the route and the scrape are given too.
        const auto reading = sources_.sensors->read_now();
        // Starts empty rather than at 0, so the first CPU sensor sets it and a reading below zero
        // is kept: 41, 55 and 48 give 55. Without a CPU chip there is no cpu_hottest series.
        std::optional<double> hottest;
        for (const auto& sensor : reading->sensors) {
            add("sensor", sensor.chip + " " + sensor.sensor, "celsius", kCelsius, sensor.celsius);
            if (is_cpu_chip(sensor.chip)) hottest = std::max(hottest.value_or(sensor.celsius), sensor.celsius);
        }
        if (hottest) add("sensor", "cpu_hottest", "celsius", kCelsius, hottest);
    });
    return out;
}

// CPU use is the seconds consumed between two collections over the time between them: 12 s, then
// 15 s a minute later, is 5 percent. It is not divided by the number of cores, so two busy ones
// give 200. The caller must hold mutex_ when other threads may be at work, as cpu_seen_ is read
// and replaced here.
std::vector<core::HistoryReading> HistoryFeed::container_readings(const containers::ContainerCollection& collection,
                                                                  std::chrono::steady_clock::time_point at) {
    std::vector<core::HistoryReading> out;
    // Leaves cpu_seen_ as it was, so the next rate spans the longer time.
    if (!collection.figures) return out;
    std::map<std::string, CpuSeen, std::less<>> seen;
    for (const auto& container : collection.figures->containers) {
        std::optional<double> cpu_percent;
        // Looked up by id, not name: a container created anew under an old name starts without a
        // rate.
        if (auto before = cpu_seen_.find(container.id); before != cpu_seen_.end()) {
            const double seconds = std::chrono::duration<double>(at - before->second.at).count();
            const double used = container.cpu_seconds - before->second.seconds;
            // A counter lower than before has started over, which gives no usable difference.
            if (seconds > 0 && used >= 0) cpu_percent = used / seconds * 100;
        }
        seen[container.id] = {container.cpu_seconds, at};
        out.push_back({series_name("container", container.name, "cpu_percent"), kPercent, cpu_percent});
        out.push_back({series_name("container", container.name, "memory_bytes"), kBytes, container.memory_usage_bytes});
    }
    // Replacing the whole map forgets containers that are gone, so it cannot grow without end.
    cpu_seen_ = std::move(seen);
    return out;
}

void HistoryFeed::ask_containers_with(AskContainers ask) {
    std::lock_guard lock(mutex_);
    ask_ = std::move(ask);
}

void HistoryFeed::after_sample(const core::Sampler& sampler, std::chrono::steady_clock::time_point at) {
    // Caught here so that a failure does not keep the containers from being asked below.
    try {
        history_->record(at, sources_.wall_clock(), core::SeriesPace::every_step, system_readings(sampler));
    } catch (const std::exception& e) {
        core::logger().error("Keeping the history failed: {}", e.what());
    }
    // A copy, so that the call below runs without the lock. The callback may come at once and
    // take_containers locks mutex_ itself, which would deadlock.
    AskContainers ask;
    {
        std::lock_guard lock(mutex_);
        if (!ask_ || (last_asked_ && at - *last_asked_ < kContainerHistoryInterval)) return;
        // Set when asking, not when the answer comes, so a slow or failed collection is not asked
        // for again before the interval has passed.
        last_asked_ = at;
        ask = ask_;
    }
    // The collection runs on a thread of the feed's own, so that a slow daemon does not hold up the sampling.
    const containers::RunBlocking run_blocking = [this](std::function<void()> work) {
        boost::asio::post(collecting_, std::move(work));
    };
    ask([this](containers::ContainerFiguresSource::Result collection) { take_containers(collection); },
        run_blocking);
}

void HistoryFeed::take_containers(const containers::ContainerFiguresSource::Result& collection) {
    // A failed collection records nothing and keeps the CPU seconds last seen.
    if (!collection || collection->failed()) return;
    try {
        // The time the figures arrived, not when they were asked for, on the same clock as the
        // system's readings.
        const auto at = sources_.steady_clock();
        std::vector<core::HistoryReading> readings;
        {
            std::lock_guard lock(mutex_);
            // Only this step needs the lock; recording happens after it is released.
            readings = container_readings(*collection, at);
        }
        history_->record(at, sources_.wall_clock(), core::SeriesPace::once_a_minute, readings);
    } catch (const std::exception& e) {
        core::logger().error("Keeping the containers' history failed: {}", e.what());
    }
}

}  // namespace nimbrel::app
