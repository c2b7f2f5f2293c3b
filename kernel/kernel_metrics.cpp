/*
 * Turns the kernel's memory, load, uptime and sensor figures into metric text, each behind a
 * collector that a scrape calls. The three /proc collectors share one wrapper that reads the file
 * at each call and appends straight to the scrape's output. The sensor collector instead asks the
 * shared reader for a recent reading and hands back a remembered text, leaving the output string
 * alone. Exceptions from parsing pass through to the caller, except that missing sensors are
 * reported as an absent source.
 */
#include "kernel/kernel_metrics.hpp"

#include "core/held_file.hpp"
#include "core/memo.hpp"
#include "core/metrics_text.hpp"
#include "kernel/loadavg.hpp"
#include "kernel/meminfo.hpp"
#include "kernel/sensors.hpp"
#include "kernel/uptime.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace nimbrel::kernel {

namespace {

// The whole word has to be a number: "0.52" is taken, "0.52x" and an empty word throw. The finite
// check is needed because from_chars also accepts "inf" and "nan".
double load_of(std::string_view word) {
    double value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value))
        throw std::invalid_argument("could not convert load average to a number: '" + std::string(word) + "'");
    return value;
}

void append_memory_metrics(std::string& out, std::string_view meminfo_text) {
    const MeminfoValues values = read_meminfo_values(meminfo_text);
    // Each row refers to a field of `values`, which therefore has to outlive the table.
    const struct {
        std::string_view name, help;
        const std::optional<std::string_view>& value;
    } lines[] = {
        {"nimbrel_memory_total_bytes", "Total usable memory (MemTotal of /proc/meminfo).", values.total},
        {"nimbrel_memory_available_bytes", "Memory available for new work without swapping (MemAvailable).",
         values.available},
        {"nimbrel_memory_free_bytes", "Memory not used at all (MemFree).", values.free},
        {"nimbrel_memory_cached_bytes", "Memory of the page cache (Cached).", values.cached},
        {"nimbrel_memory_buffers_bytes", "Memory of block device buffers (Buffers).", values.buffers},
    };
    for (const auto& line : lines) {
        if (!line.value) continue;
        // "16318436 kB" becomes 16318436 * 1024 = 16710078464 bytes, which a double holds exactly.
        // A value that is no number throws here, after earlier families may already have been
        // appended.
        core::append_metric(out, line.name, line.help, "gauge", static_cast<double>(kilobytes_of(*line.value)) * 1024);
    }
}

void append_load_metrics(std::string& out, std::string_view loadavg_text) {
    const auto words = load_average_words(loadavg_text);
    // All three words are converted before the first append, so a bad third word leaves `out` as
    // it was.
    const double one = load_of(words[0]), five = load_of(words[1]), fifteen = load_of(words[2]);
    core::append_metric(out, "nimbrel_load1", "Load average over 1 minute.", "gauge", one);
    core::append_metric(out, "nimbrel_load5", "Load average over 5 minutes.", "gauge", five);
    core::append_metric(out, "nimbrel_load15", "Load average over 15 minutes.", "gauge", fifteen);
}

void append_uptime_metrics(std::string& out, std::string_view uptime_text) {
    core::append_metric(out, "nimbrel_uptime_seconds", "Time since the system started.", "gauge",
                        uptime_seconds(uptime_text));
}

// The collector that writes the families of the file at `path` with `append`.
core::Collector proc_file_collector(std::string path, void (*append)(std::string&, std::string_view)) {
    // The path is moved into the lambda, so the collector does not depend on the caller's string.
    return [path = std::move(path), append](std::string& out) {
        append(out, core::read_held_file(path));
        return core::Collected{};
    };
}

}  // namespace

core::Collector memory_collector(std::string meminfo_path) {
    return proc_file_collector(std::move(meminfo_path), append_memory_metrics);
}

core::Collector load_collector(std::string loadavg_path) {
    return proc_file_collector(std::move(loadavg_path), append_load_metrics);
}

core::Collector uptime_collector(std::string uptime_path) {
    return proc_file_collector(std::move(uptime_path), append_uptime_metrics);
}

namespace {

// Writes three families over the same sensors with the same labels. The temperature is given for
// every sensor, while the two marks are passed on as they stand, so that a sensor without one can
// be left out of that family.
void append_sensor_families(std::string& out, const std::vector<Sensor>& sensors) {
    auto labels = [](const Sensor& s) {
        return std::array{core::MetricLabel{"chip", s.chip}, core::MetricLabel{"sensor", s.sensor}};
    };
    core::append_family(out, "nimbrel_sensor_temperature_celsius", "A temperature sensor's reading.", "gauge",
                        sensors, labels, [](const Sensor& s) { return std::optional(s.celsius); });
    core::append_family(out, "nimbrel_sensor_max_celsius",
                        "The sensor's high mark, as its chip gives it (tempN_max, a zone's hot trip point).",
                        "gauge", sensors, labels, [](const Sensor& s) { return s.max_celsius; });
    core::append_family(out, "nimbrel_sensor_critical_celsius",
                        "The sensor's critical mark, as its chip gives it (tempN_crit, a zone's critical trip point).",
                        "gauge", sensors, labels, [](const Sensor& s) { return s.critical_celsius; });
}

// The families' text of the reader's reading, remembered while that reading is the last.
using SensorsMemo = core::Memo<std::string, std::shared_ptr<const SensorsReading>>;

}  // namespace

// The memo sits behind a shared_ptr so that copies of the collector use the same remembered text.
core::Collector sensors_collector(std::shared_ptr<SensorReader> reader, std::chrono::steady_clock::duration serve) {
    return [reader = std::move(reader), serve, memo = std::make_shared<SensorsMemo>()](std::string&) {
        std::shared_ptr<const SensorsReading> reading;
        try {
            reading = reader->recent(serve);
        } catch (const SensorsUnreadable& e) {
            // Only a reading that failed because the sensors are missing becomes an absent source,
            // with the reason as its text. Other failures are rethrown and count as failures of
            // the scrape.
            if (e.missing) return core::Collected{.absent = e.what()};
            throw;
        }
        // The key is the pointer to the reading, not its figures: a new reading with the same
        // temperatures is still a new key.
        auto text = memo->get(reading, [](const auto& r) {
            std::string out;
            append_sensor_families(out, r->sensors);
            return out;
        });
        // The text is shared rather than copied into the output, and the time is that of the
        // reading itself, even when its text was remembered.
        return core::Collected{.read_seconds = reading->read_seconds,
                               .shared_text = std::shared_ptr<const std::string>(std::move(text))};
    };
}

}  // namespace nimbrel::kernel
