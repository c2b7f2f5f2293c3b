/*
 * Finds the machine's temperatures in sysfs and answers them as a JSON array. SensorReader::read
 * goes through the hwmon chips by a kept layout of names, labels and limits, reads each chip's
 * name and inputs afresh, and turns to the thermal zones when hwmon yields no temperature. What it
 * finds passes through settle_sensors, which tells sensors of the same name apart and sorts them,
 * and then sensors_answer. Callers of recent share one reading under reading_mutex_; within it a
 * reading takes layout_mutex_ and then mutex_, the lock of the failing paths, so locks must be
 * taken in that order.
 */
#include "kernel/sensors.hpp"

#include "core/http_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <system_error>

namespace nimbrel::kernel {

// --- Parsing ---

std::optional<double> celsius_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // The text is whole millidegrees: "45500\n" gives 45.5, while "45.5", "+45500" and " 45500"
    // give none.
    std::int64_t milli = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
    // The parse must end where the trimmed text ends; a number too large for 64 bits fails by its
    // error code.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const double celsius = static_cast<double>(milli) / 1000;
    // Both bounds themselves are accepted.
    if (celsius < kLowestCelsius || celsius > kHighestCelsius) return std::nullopt;
    return celsius;
}

// Makes text from sysfs fit for JSON and the log: control bytes become spaces, bytes that are not
// UTF-8 are replaced, and the ends are trimmed. "\tCPU\n" becomes "CPU". The result is empty for
// blank text, and callers that need a name then put their own in its place.
std::string clean_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += ' ';
            ++i;
        } else if (std::size_t n = core::utf8_sequence_length(text, i); n == 0) {
            // U+FFFD, the replacement character. One bad byte is passed at a time, so a valid
            // sequence right after it is still kept.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    // Trimmed last, when tabs and newlines at the ends have already become spaces.
    const auto begin = out.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return out.substr(begin, out.find_last_not_of(' ') + 1 - begin);
}

// The number between prefix and suffix: "temp12_input" with "temp" and "_input" gives 12,
// "temp1_max" gives none.
std::optional<unsigned> index_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The name must be longer than both parts together, so that they cannot overlap and at least
    // one character is left for the number.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    unsigned index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // A sign, a stray letter or a number too large for unsigned gives none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return index;
}

// Takes the list by value because it renames the sensors in place and then moves them out.
std::vector<Sensor> settle_sensors(std::vector<FoundSensor> found) {
    // Chips of one name from more than one device take the device's name after theirs.
    std::map<std::string, std::set<unsigned>, std::less<>> chips_of_name;
    // Counted in full before any chip is renamed. The set holds chip indexes, so one chip with
    // many sensors counts once and keeps its plain name.
    for (const auto& f : found) chips_of_name[f.sensor.chip].insert(f.chip_index);
    // Two chips "nvme" on devices "nvme0" and "nvme1" become "nvme0" and "nvme1"; a chip
    // "drivetemp" on "0:0:0:0" becomes "drivetemp 0:0:0:0".
    for (auto& f : found)
        if (chips_of_name[f.sensor.chip].size() > 1)
            f.sensor.chip = f.device.starts_with(f.sensor.chip) ? f.device : f.sensor.chip + " " + f.device;

    // Counted after the chips have their final names, and before any sensor is renamed, so all
    // sensors that share a name get the suffix: two inputs labelled "Core" become "Core (temp1)"
    // and "Core (temp2)".
    std::map<std::pair<std::string, std::string>, int> uses;
    for (const auto& f : found) ++uses[{f.sensor.chip, f.sensor.sensor}];
    for (auto& f : found)
        if (uses[{f.sensor.chip, f.sensor.sensor}] > 1) f.sensor.sensor += " (" + f.file_name + ")";

    // Within a chip name the order follows the numbers, so temp2 comes before temp10, which an
    // order by text would reverse.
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
        // A length of 1 is the opening bracket alone, so the first object gets no comma. No
        // sensors at all gives "[]".
        if (out.size() > 1) out += ',';
        // The writer appends to `out` itself, so the object has to be closed before the next comma
        // or the final bracket is added.
        core::JsonObjectWriter object(out);
        core::append_json_string(object.member("chip"), s.chip);
        core::append_json_string(object.member("sensor"), s.sensor);
        core::append_json_number(object.member("celsius"), s.celsius);
        core::append_json_number(object.member("max_celsius"), s.max_celsius);
        core::append_json_number(object.member("critical_celsius"), s.critical_celsius);
        object.close();
    }
    out += ']';
    return out;
}

// --- Reading ---

// A directory held open while its files are read: each file is opened from it
// (openat), not by its whole path again.
class Dir {
public:
    explicit Dir(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) error_ = errno;
    }
    // Opened relative to the parent's descriptor; the joined path serves messages and later
    // openings by path.
    Dir(const Dir& parent, std::string_view name) : path_(parent.path_ + "/" + std::string(name)) {
        fd_ = parent.fd_ < 0 ? -1 : ::openat(parent.fd_, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) error_ = errno;
    }
    // The descriptor has one owner; a copy would close it twice.
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    int error() const { return error_; }  // why it could not be opened, or 0
    const std::string& path() const { return path_; }
    std::string path_of(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Its entries' names; empty when it cannot be read.
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        if (fd_ < 0) return names;
        // closedir closes the descriptor it was given, so the stream gets a duplicate and fd_
        // stays open for openat. A duplicate shares its read position with fd_, hence the rewind:
        // without it a second call of names() would start at the end and find nothing.
        const int copy = ::dup(fd_);
        if (copy < 0) return names;
        DIR* dir = ::fdopendir(copy);
        if (!dir) {
            ::close(copy);
            return names;
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            // The view points into readdir's entry, which the next call may overwrite, so the name
            // is stored as a string of its own.
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
        return names;
    }

private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

namespace {

// The names of `names` that are prefix + N + suffix, by N.
std::vector<std::pair<unsigned, std::string>> numbered(const std::vector<std::string>& names, std::string_view prefix,
                                                       std::string_view suffix = {}) {
    // Sorted by the number, so hwmon2 comes before hwmon10. Names that do not fit the pattern are
    // dropped.
    std::vector<std::pair<unsigned, std::string>> entries;
    for (const auto& name : names)
        if (auto index = index_in_name(name, prefix, suffix)) entries.emplace_back(*index, name);
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The last segment of the chip's `device` link, as "nvme0" from "../../nvme0"; the fallback when
// there is no such link or its name is blank.
std::string device_name(const Dir& chip, const std::string& fallback) {
    char target[4096];
    const ssize_t n = ::readlinkat(chip.fd(), "device", target, sizeof target);
    if (n <= 0) return fallback;
    // readlinkat writes no terminating zero, so the length it returned bounds the view.
    std::string_view link(target, static_cast<std::size_t>(n));
    while (link.ends_with('/')) link.remove_suffix(1);
    const auto slash = link.rfind('/');
    const std::string name = clean_name(slash == std::string_view::npos ? link : link.substr(slash + 1));
    return name.empty() ? fallback : name;
}

// Sysfs gives an attribute in at most a page; a longer file is no sensor's.
constexpr std::size_t kMaxSensorFileBytes = 4096;

}  // namespace

// Opens by `name` within the directory; `path` is only the key and the text of the log messages.
// None means that the file is missing or failed, and either way the caller goes on with the
// others.
std::optional<std::string> SensorReader::read_file_at(int dir_fd, const char* name, const std::string& path) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    // errno is saved at once, because later calls such as close may change it.
    int error = fd < 0 ? errno : 0;
    std::string text;
    if (fd >= 0) {
        char buffer[kMaxSensorFileBytes];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                // Stops once past the limit, so an endless file cannot hold the reader or fill
                // memory.
                if (text.size() > kMaxSensorFileBytes) break;
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        ::close(fd);
    }
    if (error == 0) {
        clear_failure(path);
        return text;
    }
    // A file can vanish between listing and opening when a driver is unloaded. That is no failure,
    // and it ends one noted earlier.
    if (error == ENOENT) {
        clear_failure(path);
        return std::nullopt;
    }
    report_failure(path, "[Errno " + std::to_string(error) + "] " + std::strerror(error));
    return std::nullopt;
}

void SensorReader::report_bad_value(const std::string& path, std::string_view text) {
    // Only the first 64 bytes go into the log, cleaned, so the file's content cannot break the log
    // line.
    report_failure(path, "it holds no temperature in range: '" + clean_name(text.substr(0, 64)) + "'");
}

void SensorReader::report_failure(const std::string& path, const std::string& why) {
    std::lock_guard lock(mutex_);
    // insert tells whether the path is new to the set; while it stays there, further failures of
    // it are silent.
    if (failing_.insert(path).second)
        core::logger().warn("Sensor file {} is left out while it fails: {}", path, why);
}

void SensorReader::clear_failure(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The usual case: nothing is failing, so the lookup is spared.
    if (failing_.empty()) return;
    if (auto it = failing_.find(path); it != failing_.end()) {
        failing_.erase(it);
        core::logger().info("Sensor file {} reads again", path);
    }
}

// Reads what seldom changes: the chips' names, labels and limits, and which inputs they have. It
// runs under layout_mutex_, taken by its caller. `entries` is kept with the result so that a later
// reading can tell whether the set of chips is still the same.
SensorReader::HwmonLayout SensorReader::read_layout(const Dir& hwmon, const std::vector<std::string>& entries,
                                                     std::chrono::steady_clock::time_point now) {
    HwmonLayout layout{.entries = entries, .read_at = now};
    auto read_listed = [&](const Dir& dir, const std::vector<std::string>& names,
                           const std::string& name) -> std::optional<std::string> {
        // Only listed files are opened, which saves a failed open for each optional label or
        // limit.
        if (!has(names, name)) return std::nullopt;
        return read_file_at(dir.fd(), name.c_str(), dir.path_of(name));
    };
    // A limit is no limit when it is absent or absurd.
    auto limit = [&](const Dir& dir, const std::vector<std::string>& names,
                     const std::string& name) -> std::optional<double> {
        auto text = read_listed(dir, names, name);
        return text ? celsius_of(*text) : std::nullopt;
    };
    for (const auto& [chip_index, chip_entry] : numbered(entries, "hwmon")) {
        const Dir entry(hwmon, chip_entry);
        if (entry.error()) continue;  // a chip that went away
        std::vector<std::string> names = entry.names();
        // Drivers of the old layout keep a chip's files in its device's directory.
        std::optional<Dir> device_dir;
        if (!has(names, "name") && has(names, "device")) {
            device_dir.emplace(entry, "device");
            names = device_dir->names();
            // The device's directory has no name either, so the chip's own directory is used after
            // all, and its listing has to be read again because `names` was overwritten.
            if (!has(names, "name")) {
                device_dir.reset();
                names = entry.names();
            }
        }
        const Dir& chip_dir = device_dir ? *device_dir : entry;
        const auto name_text = read_listed(chip_dir, names, "name");
        // The raw name text is kept beside the cleaned one: read() compares it byte for byte to
        // notice that another driver took this entry.
        HwmonLayout::Chip chip{.index = chip_index, .files_dir = chip_dir.path(), .name_text = name_text};
        chip.chip = name_text ? clean_name(*name_text) : std::string();
        // A chip without a usable name goes by its entry, such as "hwmon3".
        if (chip.chip.empty()) chip.chip = chip_entry;
        // Compared with the cleaned name, since the raw text usually ends in a newline.
        if (std::find(std::begin(kSkippedChips), std::end(kSkippedChips), chip.chip) != std::end(kSkippedChips))
            continue;
        for (const auto& [index, input] : numbered(names, "temp", "_input")) {
            const std::string file_name = "temp" + std::to_string(index);
            const auto label_text = read_listed(chip_dir, names, file_name + "_label");
            std::string label = label_text ? clean_name(*label_text) : std::string();
            if (label.empty()) label = file_name;
            chip.inputs.push_back({.index = index,
                                   .input_name = input,
                                   .file_name = file_name,
                                   .label = label,
                                   .max_celsius = limit(chip_dir, names, file_name + "_max"),
                                   .critical_celsius = limit(chip_dir, names, file_name + "_crit")});
        }
        // A chip without temperature inputs is left out of the layout, so later readings do not
        // open it.
        if (chip.inputs.empty()) continue;
        // Taken from the hwmon entry, not from chip_dir, which may already be the device's
        // directory.
        chip.device = device_name(entry, chip_entry);
        layout.chips.push_back(std::move(chip));
    }
    return layout;
}

// Takes no reading_mutex_ itself, so calls may overlap; the locks below guard the layout and the
// set of failures. Throws SensorsUnreadable only when neither directory can be opened.
std::vector<Sensor> SensorReader::read() {
    std::vector<FoundSensor> found;
    // A file of a directory's listing; none when it is not listed.
    auto read_listed = [&](const Dir& dir, const std::vector<std::string>& names,
                           const std::string& name) -> std::optional<std::string> {
        if (!has(names, name)) return std::nullopt;
        return read_file_at(dir.fd(), name.c_str(), dir.path_of(name));
    };
    // Unlike `limit`, reports a value that does not parse or is out of range, since the sensor is
    // then missing from the answer.
    auto temperature = [&](const Dir& dir, const std::vector<std::string>& names,
                           const std::string& name) -> std::optional<double> {
        auto text = read_listed(dir, names, name);
        if (!text) return std::nullopt;
        auto celsius = celsius_of(*text);
        if (!celsius) report_bad_value(dir.path_of(name), *text);
        return celsius;
    };
    // A limit is no limit when it is absent or absurd; it is not logged, the reading is.
    auto limit = [&](const Dir& dir, const std::vector<std::string>& names,
                     const std::string& name) -> std::optional<double> {
        auto text = read_listed(dir, names, name);
        return text ? celsius_of(*text) : std::nullopt;
    };

    const Dir hwmon(dirs_.hwmon);
    // A missing directory is normal, for instance in a virtual machine, and is not logged.
    if (hwmon.error() && hwmon.error() != ENOENT)
        report_failure(dirs_.hwmon, std::strerror(hwmon.error()));
    else
        clear_failure(dirs_.hwmon);
    const std::vector<std::string> chip_entries = hwmon.names();
    // The chips' labels and limits are read again only when the chips change or
    // their layout is old: a reading opens each chip's name and inputs alone.
    std::shared_ptr<const HwmonLayout> layout;
    // The lock is held while the layout is read, so threads that find it old at the same time read
    // it once between them, unless `changed` forces it.
    auto take_layout = [&](bool changed) {
        std::lock_guard lock(layout_mutex_);
        const auto now = clock_();
        // The time was taken before the files are read, so the lifetime counts from the start of
        // that work.
        if (changed || !layout_ || layout_->entries != chip_entries || now - layout_->read_at >= kLayoutLifetime)
            layout_ = std::make_shared<const HwmonLayout>(read_layout(hwmon, chip_entries, now));
        // The local pointer keeps this layout alive after the lock is released, even if another
        // thread replaces layout_ meanwhile.
        layout = layout_;
    };
    take_layout(false);
    auto read_chip = [&](int dir, const HwmonLayout::Chip& chip) {
        for (const auto& input : chip.inputs) {
            const std::string path = chip.files_dir + "/" + input.input_name;
            // One input that fails is skipped; the chip's other inputs are still read.
            auto text = read_file_at(dir, input.input_name.c_str(), path);
            if (!text) continue;
            const auto celsius = celsius_of(*text);
            if (!celsius) {
                report_bad_value(path, *text);
                continue;
            }
            found.push_back({.sensor = {.chip = chip.chip,
                                        .sensor = input.label,
                                        .celsius = *celsius,
                                        .max_celsius = input.max_celsius,
                                        .critical_celsius = input.critical_celsius},
                             .device = chip.device,
                             .chip_index = chip.index,
                             .sensor_index = input.index,
                             .file_name = input.file_name});
        }
    };
    // A driver unloaded and another loaded takes the same hwmonN: its name tells.
    auto read_inputs = [&] {
        // A pass cut short may already have added some chips, and the next pass would list them
        // twice.
        found.clear();
        for (const auto& chip : layout->chips) {
            const int dir = ::open(chip.files_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) continue;  // a chip that went away
            // A chip without a name file has none on both sides and so counts as unchanged. On a
            // difference the pass stops, because the labels and limits belong to the former chip.
            if (read_file_at(dir, "name", chip.files_dir + "/name") != chip.name_text) {
                ::close(dir);
                return false;
            }
            read_chip(dir, chip);
            ::close(dir);
        }
        return true;
    };
    if (!read_inputs()) {
        // Forced, because the entries' names can be the same as before and the layout still young.
        take_layout(true);
        read_inputs();
    }
    // The thermal zones often show the same hardware as hwmon, so they are read only when hwmon
    // gave nothing.
    if (!found.empty()) return settle_sensors(std::move(found));

    const Dir thermal(dirs_.thermal);
    if (thermal.error() && thermal.error() != ENOENT)
        report_failure(dirs_.thermal, std::strerror(thermal.error()));
    else
        clear_failure(dirs_.thermal);
    if (thermal.error()) {
        // With hwmon open but empty and no thermal directory, the answer is an empty list: the
        // machine has no sensors, which is no error.
        if (hwmon.error()) {
            SensorsUnreadable failure(dirs_.hwmon + ": " + std::strerror(hwmon.error()) + "; " + dirs_.thermal +
                                      ": " + std::strerror(thermal.error()));
            // Set only when both are absent; a refused permission on either one makes it a
            // failure.
            failure.missing = hwmon.error() == ENOENT && thermal.error() == ENOENT;
            throw failure;
        }
        return {};
    }
    for (const auto& [zone_index, zone] : numbered(thermal.names(), "thermal_zone")) {
        const Dir zone_dir(thermal, zone);
        if (zone_dir.error()) continue;  // a zone that went away
        const std::vector<std::string> names = zone_dir.names();
        const auto celsius = temperature(zone_dir, names, "temp");
        if (!celsius) continue;
        const auto type_text = read_listed(zone_dir, names, "type");
        std::string chip = type_text ? clean_name(*type_text) : std::string();
        // A zone without a type is named after its entry, which is also its sensor name. Two zones
        // of type "acpitz" become "acpitz thermal_zone0" and "acpitz thermal_zone1" in
        // settle_sensors.
        if (chip.empty()) chip = zone;
        // The zone's trip points: "hot" is its high mark, "critical" where the kernel shuts down.
        Sensor sensor{.chip = chip, .sensor = zone, .celsius = *celsius};
        for (const auto& [trip, trip_type_file] : numbered(names, "trip_point_", "_type")) {
            const auto trip_type = read_listed(zone_dir, names, trip_type_file);
            if (!trip_type) continue;
            const std::string kind = clean_name(*trip_type);
            // For any other kind, such as "passive", the reference falls on max_celsius, but the
            // test below keeps it from being written.
            auto& slot = kind == "critical" ? sensor.critical_celsius : sensor.max_celsius;
            // The first trip of a kind with a usable temperature wins; one whose limit reads as
            // none leaves the slot open for the next.
            if ((kind == "critical" || kind == "hot") && !slot)
                slot = limit(zone_dir, names, "trip_point_" + std::to_string(trip) + "_temp");
        }
        found.push_back(
            {.sensor = std::move(sensor), .device = zone, .chip_index = zone_index, .sensor_index = 0, .file_name = zone});
    }
    return settle_sensors(std::move(found));
}

// Reads even when a fresh reading is at hand, and leaves its result for recent to serve.
std::shared_ptr<const SensorsReading> SensorReader::read_now() {
    std::lock_guard lock(reading_mutex_);
    return read_now_locked();
}

std::shared_ptr<const SensorsReading> SensorReader::recent(std::chrono::steady_clock::duration max_age) {
    // Held while reading: callers that come meanwhile take this reading.
    std::lock_guard lock(reading_mutex_);
    // An age of exactly max_age still counts as recent.
    if (last_ && clock_() - last_->at <= max_age) return last_;
    return read_now_locked();
}

// The caller must hold reading_mutex_, which guards last_.
std::shared_ptr<const SensorsReading> SensorReader::read_now_locked() {
    last_.reset();  // a failed reading serves none
    // Taken before the files are read, so a slow reading is not thought younger than its values.
    // The duration is measured on the steady clock itself, apart from clock_.
    const auto at = clock_();
    const auto start = std::chrono::steady_clock::now();
    auto reading = std::make_shared<SensorsReading>(SensorsReading{.at = at, .sensors = read()});
    reading->read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reached only when read() did not throw. From here the reading is shared as const, so its
    // fields have to be complete by now.
    last_ = reading;
    return reading;
}

namespace {

// Marked noreturn because its callers end their catch blocks with it and have no value to return
// there.
[[noreturn]] void throw_sensors_failure() {
    // Logged by the reader when it is a failure, not an absence.
    throw core::HttpError(500, "Error retrieving sensor information");
}

}  // namespace

std::string SensorsRoute::get_sensors() const {
    std::shared_ptr<const SensorsReading> reading;
    try {
        reading = reader_->recent();
    } catch (const SensorsUnreadable&) {
        throw_sensors_failure();
    }
    // The reading is the memo's key: requests served by the same reading can share one text.
    return *memo_.get(reading, [](const auto& r) { return sensors_answer(r->sensors); });
}

// Reads the files on each call, past both the shared reading and the memo.
std::string get_sensors(SensorReader& reader) {
    try {
        return sensors_answer(reader.read());
    } catch (const SensorsUnreadable&) {
        throw_sensors_failure();
    }
}

}  // namespace nimbrel::kernel
