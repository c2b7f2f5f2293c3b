#include "kernel/sensors.hpp"

#include "core/http_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>

namespace nimbrel::kernel {

namespace fs = std::filesystem;

// --- Parsing ---

std::optional<double> celsius_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::int64_t milli = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const double celsius = static_cast<double>(milli) / 1000;
    if (celsius < kLowestCelsius || celsius > kHighestCelsius) return std::nullopt;
    return celsius;
}

std::string clean_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += ' ';
            ++i;
        } else if (std::size_t n = core::utf8_sequence_length(text, i); n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    const auto begin = out.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return out.substr(begin, out.find_last_not_of(' ') + 1 - begin);
}

std::optional<unsigned> index_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    unsigned index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return index;
}

std::vector<Sensor> settle_sensors(std::vector<FoundSensor> found) {
    // Chips of one name from more than one device take the device's name after theirs.
    std::map<std::string, std::set<unsigned>, std::less<>> chips_of_name;
    for (const auto& f : found) chips_of_name[f.sensor.chip].insert(f.chip_index);
    for (auto& f : found)
        if (chips_of_name[f.sensor.chip].size() > 1)
            f.sensor.chip = f.device.starts_with(f.sensor.chip) ? f.device : f.sensor.chip + " " + f.device;

    std::map<std::pair<std::string, std::string>, int> uses;
    for (const auto& f : found) ++uses[{f.sensor.chip, f.sensor.sensor}];
    for (auto& f : found)
        if (uses[{f.sensor.chip, f.sensor.sensor}] > 1) f.sensor.sensor += " (" + f.file_name + ")";

    std::sort(found.begin(), found.end(), [](const FoundSensor& a, const FoundSensor& b) {
        return std::tie(a.sensor.chip, a.chip_index, a.sensor_index) <
               std::tie(b.sensor.chip, b.chip_index, b.sensor_index);
    });
    std::vector<Sensor> sensors;
    sensors.reserve(found.size());
    for (auto& f : found) sensors.push_back(std::move(f.sensor));
    return sensors;
}

std::string sensors_answer(const std::vector<Sensor>& sensors) {
    std::string out = "[";
    for (const auto& s : sensors) {
        if (out.size() > 1) out += ',';
        core::JsonObjectWriter object(out);
        core::append_json_string(object.member("chip"), s.chip);
        core::append_json_string(object.member("sensor"), s.sensor);
        core::append_json_number(object.member("celsius"), s.celsius);
        auto optional = [&](std::string_view name, const std::optional<double>& value) {
            std::string& member = object.member(name);
            if (value) core::append_json_number(member, *value);
            else member += "null";
        };
        optional("max_celsius", s.max_celsius);
        optional("critical_celsius", s.critical_celsius);
        object.close();
    }
    out += ']';
    return out;
}

// --- Reading ---

namespace {

// The entries of `dir` named prefix + N, by N; throws std::filesystem::filesystem_error.
std::vector<std::pair<unsigned, std::string>> numbered_entries(const std::string& dir, std::string_view prefix,
                                                               std::string_view suffix = {}) {
    std::vector<std::pair<unsigned, std::string>> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (auto index = index_in_name(name, prefix, suffix)) entries.emplace_back(*index, name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The directory a chip's files are in: its own, or, for drivers of the old
// layout, its device's.
std::string chip_files_dir(const std::string& chip_dir) {
    std::error_code ec;
    if (!fs::exists(chip_dir + "/name", ec) && fs::exists(chip_dir + "/device/name", ec)) return chip_dir + "/device";
    return chip_dir;
}

std::string device_name(const std::string& chip_dir, const std::string& fallback) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(chip_dir + "/device", ec);
    if (ec || target.filename().empty()) return fallback;
    return clean_name(target.filename().string());
}

}  // namespace

std::optional<std::string> SensorReader::read_file(const std::string& path) {
    thread_local std::vector<char> buffer;
    try {
        std::string text(core::read_whole_file(path, buffer));
        clear_failure(path);
        return text;
    } catch (const core::FileNotFound&) {
        clear_failure(path);
        return std::nullopt;
    } catch (const core::FileError& e) {
        report_failure(path, e.what());
        return std::nullopt;
    }
}

void SensorReader::report_bad_value(const std::string& path, std::string_view text) {
    report_failure(path, "it holds no temperature in range: '" + clean_name(text) + "'");
}

void SensorReader::report_failure(const std::string& path, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (failing_.insert(path).second)
        core::logger().warn("Sensor file {} is left out while it fails: {}", path, why);
}

void SensorReader::clear_failure(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (failing_.empty()) return;
    if (auto it = failing_.find(path); it != failing_.end()) {
        failing_.erase(it);
        core::logger().info("Sensor file {} reads again", path);
    }
}

std::vector<Sensor> SensorReader::read() {
    std::vector<FoundSensor> found;
    std::error_code hwmon_error;
    auto temperature = [&](const std::string& path) -> std::optional<double> {
        auto text = read_file(path);
        if (!text) return std::nullopt;
        auto celsius = celsius_of(*text);
        if (!celsius) report_bad_value(path, *text);
        return celsius;
    };
    // A limit is no limit when it is absent or absurd; it is not logged, the reading is.
    auto limit = [&](const std::string& path) -> std::optional<double> {
        auto text = read_file(path);
        return text ? celsius_of(*text) : std::nullopt;
    };

    try {
        for (const auto& [chip_index, chip_entry] : numbered_entries(dirs_.hwmon, "hwmon")) {
            const std::string chip_dir = chip_files_dir(dirs_.hwmon + "/" + chip_entry);
            const auto name_text = read_file(chip_dir + "/name");
            std::string chip = name_text ? clean_name(*name_text) : std::string();
            if (chip.empty()) chip = chip_entry;
            if (std::find(std::begin(kSkippedChips), std::end(kSkippedChips), chip) != std::end(kSkippedChips))
                continue;
            const std::string device = device_name(dirs_.hwmon + "/" + chip_entry, chip_entry);
            std::vector<std::pair<unsigned, std::string>> inputs;
            try {
                inputs = numbered_entries(chip_dir, "temp", "_input");
            } catch (const fs::filesystem_error& e) {
                report_failure(chip_dir, e.code().message());
                continue;
            }
            for (const auto& [index, input] : inputs) {
                const std::string base = chip_dir + "/temp" + std::to_string(index);
                const auto celsius = temperature(chip_dir + "/" + input);
                if (!celsius) continue;
                const auto label_text = read_file(base + "_label");
                std::string label = label_text ? clean_name(*label_text) : std::string();
                const std::string file_name = "temp" + std::to_string(index);
                if (label.empty()) label = file_name;
                found.push_back({.sensor = {.chip = chip,
                                            .sensor = label,
                                            .celsius = *celsius,
                                            .max_celsius = limit(base + "_max"),
                                            .critical_celsius = limit(base + "_crit")},
                                 .device = device,
                                 .chip_index = chip_index,
                                 .sensor_index = index,
                                 .file_name = file_name});
            }
        }
    } catch (const fs::filesystem_error& e) {
        hwmon_error = e.code();
        if (hwmon_error != std::errc::no_such_file_or_directory) report_failure(dirs_.hwmon, hwmon_error.message());
    }
    if (!found.empty()) return settle_sensors(std::move(found));

    try {
        for (const auto& [zone_index, zone] : numbered_entries(dirs_.thermal, "thermal_zone")) {
            const std::string zone_dir = dirs_.thermal + "/" + zone;
            const auto celsius = temperature(zone_dir + "/temp");
            if (!celsius) continue;
            const auto type_text = read_file(zone_dir + "/type");
            std::string chip = type_text ? clean_name(*type_text) : std::string();
            if (chip.empty()) chip = zone;
            // The zone's trip points: "hot" is its high mark, "critical" where the kernel shuts down.
            Sensor sensor{.chip = chip, .sensor = zone, .celsius = *celsius};
            std::vector<std::pair<unsigned, std::string>> trips;
            try {
                trips = numbered_entries(zone_dir, "trip_point_", "_type");
            } catch (const fs::filesystem_error&) {
                continue;  // a zone that went away while it was read
            }
            for (const auto& [trip, trip_type_file] : trips) {
                const auto trip_type = read_file(zone_dir + "/" + trip_type_file);
                if (!trip_type) continue;
                const std::string kind = clean_name(*trip_type);
                auto& slot = kind == "critical" ? sensor.critical_celsius : sensor.max_celsius;
                if ((kind == "critical" || kind == "hot") && !slot)
                    slot = limit(zone_dir + "/trip_point_" + std::to_string(trip) + "_temp");
            }
            found.push_back({.sensor = std::move(sensor),
                             .device = zone,
                             .chip_index = zone_index,
                             .sensor_index = 0,
                             .file_name = zone});
        }
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) report_failure(dirs_.thermal, e.code().message());
        if (hwmon_error) {
            SensorsUnreadable failure(dirs_.hwmon + ": " + hwmon_error.message() + "; " + dirs_.thermal + ": " +
                                      e.code().message());
            failure.missing = hwmon_error == std::errc::no_such_file_or_directory &&
                              e.code() == std::errc::no_such_file_or_directory;
            throw failure;
        }
    }
    return settle_sensors(std::move(found));
}

std::string get_sensors(SensorReader& reader) {
    try {
        return sensors_answer(reader.read());
    } catch (const SensorsUnreadable&) {
        // Logged by the reader when it is a failure, not an absence.
        throw core::HttpError(500, "Error retrieving sensor information");
    }
}

}  // namespace nimbrel::kernel
