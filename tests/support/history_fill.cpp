#include "tests/support/history_fill.hpp"

#include "app/history_feed.hpp"
#include "kernel/network.hpp"
#include "statefiles/array.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace nimbrel::testing {

namespace {

// Repeatable noise in [0, 1) for a step and a series.
double noise(std::int64_t step, std::size_t series) {
    std::uint64_t x = static_cast<std::uint64_t>(step) * 0x9E3779B97F4A7C15ull ^ (series + 1) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
}

bool ends_with(const std::string& text, std::string_view end) { return text.ends_with(end); }

// The CPU's own sensors move with every burst of work; the board's and the drives' slowly.
bool cpu_sensor(const std::string& name) {
    for (std::string_view chip : {"sensor/coretemp", "sensor/k10temp", "sensor/cpu_hottest"})
        if (name.starts_with(chip)) return true;
    return false;
}

}  // namespace

void fill_history(const app::Sources& sources, double hours, int containers) {
    using namespace std::chrono;
    // The subjects the service sees now, by one sampling of its own sources.
    auto interfaces = std::make_shared<kernel::InterfaceDirectory>(sources.net_class);
    const auto state_files = std::make_shared<const statefiles::StateFiles>(sources.state_dir);
    core::Sampler sampler({kernel::network_sampler_source(sources.net_dev, interfaces),
                           statefiles::disks_sampler_source(state_files)},
                          sources.sample_clock);
    sampler.sample();
    app::HistoryFeed feed({state_files, sources.meminfo, sources.loadavg, interfaces,
                           std::make_shared<kernel::SensorReader>(sources.sensors), sources.sample_clock,
                           sources.wall_clock},
                          sources.history);
    const std::vector<core::HistoryReading> now = feed.system_readings(sampler);

    const auto step = sources.history->limits().step;
    const auto steps = static_cast<std::int64_t>(hours * 3600 / static_cast<double>(step.count()));
    const auto steady_end = sources.sample_clock();
    const auto wall_end = sources.wall_clock();
    const std::int64_t per_minute = 60 / step.count();
    std::vector<core::HistoryReading> readings = now;
    for (std::int64_t i = 0; i < steps; ++i) {
        const auto back = step * (steps - i);
        const auto wall = wall_end - back;
        const double seconds_ago = static_cast<double>(duration_cast<seconds>(back).count());
        const double day_seconds = std::fmod(static_cast<double>(system_clock::to_time_t(wall)), 86400.0);
        // Low at 04:00, high at 16:00.
        const double wave = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (day_seconds - 4 * 3600) / 86400);
        const double hours_ago = seconds_ago / 3600;
        const bool parity_check = hours_ago > 9 && hours_ago < 11;
        const bool network_peak = hours_ago > 0.5 && hours_ago < 0.75;
        std::size_t disk = 0;
        for (std::size_t k = 0; k < readings.size(); ++k) {
            const std::string& name = readings[k].name;
            const double r = noise(i, k);
            // Half the disks sleep from five hours ago to two hours ago, the first one until the end.
            const bool odd_disk = disk % 2 == 1;
            const bool asleep = name.starts_with("disk/") && !parity_check &&
                                ((odd_disk && hours_ago > 2 && hours_ago < 5) || (disk == 0 && hours_ago < 5));
            std::optional<double>& value = readings[k].value;
            // Noisy as on a real NAS: CPU, load, the network, the CPU's sensors, container CPU.
            // Slow: memory, disk temperatures (whole degrees), shares' space, the board's sensors.
            if (name == "cpu/percent")
                value = std::min(100.0, 8 + 45 * wave + 10 * r + (parity_check ? 30 : 0));
            else if (name == "memory/percent")
                value = 35 + 15 * wave + 0.2 * r;
            else if (name == "memory/used_bytes")
                value = (35 + 15 * wave + 0.2 * r) / 100 * 16.0 * (1 << 30);
            else if (name == "load/1m")
                value = 0.3 + 3 * wave + r + (parity_check ? 2 : 0);
            else if (name.starts_with("network/"))
                value = network_peak ? 1.1e8 + 1e6 * r
                                     : (ends_with(name, "receive_bytes_per_second") ? 4e6 : 1e6) * (0.2 + wave + r);
            else if (ends_with(name, "/temperature_celsius"))
                value = asleep ? std::nullopt : std::optional<double>(std::round(29 + 9 * wave + disk % 4 + (parity_check ? 6 : 0)));
            else if (ends_with(name, "/spun_down"))
                value = asleep ? 1 : 0;
            // An array's disks are idle most of the time, with a burst now and then.
            // An array is idle but for stretches of work: a minute's burst every 40 minutes
            // (files opened), a film streamed from some disks for two hours, a backup written
            // to others for half an hour, the parity check's reads. A sleeping disk counts
            // nothing: no rate, as the service reads it.
            else if (ends_with(name, "/reads_per_second")) {
                const bool burst = std::fmod(seconds_ago + static_cast<double>(disk) * 600, 2400.0) < 60;
                const bool film = disk % 5 == 2 && hours_ago > 6 && hours_ago < 8;
                value = asleep ? std::nullopt
                               : std::optional<double>(parity_check ? 180 + 20 * r
                                                       : film       ? 30 + 10 * r
                                                       : burst      ? 20 + 60 * r
                                                                    : 0);
            } else if (ends_with(name, "/writes_per_second")) {
                const bool backup = disk % 7 == 3 && hours_ago > 13 && hours_ago < 13.5;
                value = asleep ? std::nullopt : std::optional<double>(backup ? 150 + 50 * r : 0);
                ++disk;  // the last of a disk's four series
            } else if (name.starts_with("share/"))
                value = std::min(100.0, now[k].value.value_or(50) - hours_ago * 0.05);
            // A CPU's sensors jump with its work, in whole degrees as its driver gives them.
            else if (name.starts_with("sensor/") && cpu_sensor(name))
                value = std::round(38 + 20 * wave + 6 * r + (parity_check ? 8 : 0));
            else if (name.starts_with("sensor/"))
                value = std::round(27 + 6 * wave + (parity_check ? 2 : 0));
        }
        sources.history->record(steady_end - back, wall, core::SeriesPace::every_step, readings);
        if (containers > 0 && i % per_minute == 0) {
            std::vector<core::HistoryReading> figures;
            for (int c = 0; c < containers; ++c) {
                const std::string name = "app-" + std::to_string(c + 1);
                const double r = noise(i, 10000 + static_cast<std::size_t>(c));
                // The first one's memory climbs all along; the others follow the day, slowly.
                const double memory = c == 0 ? 2e8 + 6e8 * (1 - hours_ago / hours) : 5e7 * (1 + c % 7) * (1 + 0.3 * wave);
                // Read once a minute: the minute's one reading.
                // One busy with the day; the others idle, each at a level of its own: a minute's
                // average (the CPU used since the last reading) moves little for an idle one.
                const double idle = 0.02 + 0.04 * (c % 8);
                const double cpu = c == 1 ? 20 + 30 * wave * r : idle * (0.8 + 0.4 * r);
                figures.push_back({app::series_name("container", name, "cpu_percent"), "percent", cpu});
                figures.push_back({app::series_name("container", name, "memory_bytes"), "bytes", memory});
            }
            sources.history->record(steady_end - back, wall, core::SeriesPace::once_a_minute, figures);
        }
    }
}

}  // namespace nimbrel::testing
