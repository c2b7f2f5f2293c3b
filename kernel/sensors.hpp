#pragma once

#include "core/memo.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::kernel {

inline constexpr const char* kHwmonDir = "/sys/class/hwmon";
inline constexpr const char* kThermalDir = "/sys/class/thermal";

// Readings outside this range are a driver's sentinel or a fault, not a temperature.
inline constexpr double kLowestCelsius = -40;
inline constexpr double kHighestCelsius = 200;

// Chips that are skipped: reading a drivetemp sensor asks the drive itself (a
// SMART command), which may wake a sleeping disk; disks.ini gives the disks' temperatures.
inline constexpr std::string_view kSkippedChips[] = {"drivetemp"};

struct SensorDirs {
    std::string hwmon = kHwmonDir;
    std::string thermal = kThermalDir;
};

struct Sensor {
    std::string chip;
    std::string sensor;
    double celsius = 0;
    std::optional<double> max_celsius = {};
    std::optional<double> critical_celsius = {};
};

// --- Parsing: text in, values out ---

// A sysfs temperature (millidegrees Celsius, a whole number, then perhaps a
// line feed) in degrees; none for any other text or outside the range above.
std::optional<double> celsius_of(std::string_view millidegrees);

// A chip name or label as it can be shown and used as a label value: the line
// feed sysfs ends it with and the spaces around it dropped, each control
// character and each byte that is not UTF-8 made a space or U+FFFD.
std::string clean_name(std::string_view text);

// The index N of "tempN_input" (or "hwmonN", "thermal_zoneN" with that prefix and suffix), or none.
std::optional<unsigned> index_in_name(std::string_view name, std::string_view prefix, std::string_view suffix);

// Makes every (chip, sensor) pair unique: chips of one name (two NVMe drives)
// take their device's name ("nvme0", or the chip's name and the device's when
// that does not start with it: "k10temp 0000:00:18.3"), labels repeated within a chip their
// file's "tempN"; then orders them by chip and sensor number.
struct FoundSensor {
    Sensor sensor;
    std::string device;  // the chip's device (nvme0) or directory (hwmon3)
    unsigned chip_index = 0, sensor_index = 0;
    std::string file_name;  // "temp2"
};
std::vector<Sensor> settle_sensors(std::vector<FoundSensor> found);

// The /api/sensors answer's JSON text.
std::string sensors_answer(const std::vector<Sensor>& sensors);

// --- Reading ---

// Neither sensor directory can be opened.
struct SensorsUnreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
    bool missing = false;  // both are absent, rather than failing to open
};

// One reading of every sensor, when it was made and how long it took.
struct SensorsReading {
    std::chrono::steady_clock::time_point at;
    std::vector<Sensor> sensors;
    double read_seconds = 0;
};

// How old a reading the route and the scrape are given. The sampler's beat
// reads the sensors every 5 s for the history, and that reading serves them
// too: some chips answer a read by asking their device (an NVMe drive a
// command each), so the box reads its sensors once a beat, not once a
// request. Two beats, so that a late beat does not make them read themselves.
inline constexpr std::chrono::seconds kSensorsServe{10};

// Reads the chips of hwmon, or, when it has none with a temperature, the
// thermal zones. A sensor file that cannot be read (some return EIO or
// ENODATA while their device sleeps) or holds no temperature leaves its
// sensor out of that reading, and is logged once while it stays so. Shared by
// the history, the route and the scrape.
class Dir;  // an open directory, in sensors.cpp

class SensorReader {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How long the chips' names, labels and limits serve before they are read
    // again (at once when the chips under hwmon change).
    static constexpr std::chrono::seconds kLayoutLifetime{60};

    explicit SensorReader(SensorDirs dirs = {}, Clock clock = [] { return std::chrono::steady_clock::now(); })
        : dirs_(std::move(dirs)), clock_(std::move(clock)) {}
    // Reads the sensors afresh. Throws SensorsUnreadable.
    std::vector<Sensor> read();

    // Reads them afresh and makes that the last reading, which recent() gives
    // (a failed reading leaves none). Throws SensorsUnreadable.
    std::shared_ptr<const SensorsReading> read_now();
    // The last reading when it was made at most `max_age` ago, else read_now().
    // Callers that come while a reading is made wait for it rather than each
    // making their own.
    std::shared_ptr<const SensorsReading> recent(std::chrono::steady_clock::duration max_age = kSensorsServe);

    // The text of the file `name` of the open directory `dir_fd`, whose path is
    // `path`: none when it is absent, or when it fails (logged once).
    std::optional<std::string> read_file_at(int dir_fd, const char* name, const std::string& path);
    // Notes a file that is there but holds no usable value (logged once).
    void report_bad_value(const std::string& path, std::string_view text);

private:
    // What a reading needs besides the inputs: each chip's name, directory and
    // device, and each input's label and limits.
    struct HwmonLayout {
        struct Input {
            unsigned index = 0;
            std::string input_name, file_name, label;  // "temp2_input", "temp2", "Core 0"
            std::optional<double> max_celsius = {}, critical_celsius = {};
        };
        struct Chip {
            unsigned index = 0;
            std::string files_dir, chip = {}, device = {};
            std::optional<std::string> name_text = {};  // its name file as read: another chip in its place reads otherwise
            std::vector<Input> inputs = {};
        };
        std::vector<std::string> entries;  // the hwmon directory's listing it was read from
        std::chrono::steady_clock::time_point read_at;
        std::vector<Chip> chips = {};
    };
    HwmonLayout read_layout(const Dir& hwmon, const std::vector<std::string>& entries,
                            std::chrono::steady_clock::time_point now);
    std::shared_ptr<const SensorsReading> read_now_locked();
    void report_failure(const std::string& path, const std::string& why);
    void clear_failure(const std::string& path);

    SensorDirs dirs_;
    Clock clock_;
    std::mutex layout_mutex_;
    std::shared_ptr<const HwmonLayout> layout_;
    std::mutex mutex_;
    std::set<std::string, std::less<>> failing_;  // the files logged as failing
    std::mutex reading_mutex_;  // held while a reading is made
    std::shared_ptr<const SensorsReading> last_;
};

// The answer of /api/sensors for the reader's recent reading, remembered
// while that reading is the last; HttpError 500 when neither directory can be read.
class SensorsRoute {
public:
    explicit SensorsRoute(std::shared_ptr<SensorReader> reader) : reader_(std::move(reader)) {}
    std::string get_sensors() const;

private:
    std::shared_ptr<SensorReader> reader_;
    mutable core::Memo<std::string, std::shared_ptr<const SensorsReading>> memo_;
};

// The same of a fresh reading.
std::string get_sensors(SensorReader& reader);

}  // namespace nimbrel::kernel
