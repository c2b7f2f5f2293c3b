// The temperature sensors: parsing the sysfs texts, and reading fixture trees of real chip layouts.
#include "kernel/sensors.hpp"

#include "kernel/kernel_metrics.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

// The tests go from the bottom up: the functions that read a number, a name or an index out of
// sysfs texts, the one that makes names unique, the JSON answer, and then SensorReader over whole
// trees. The last test joins the reader to the collector and the route, which share its latest
// reading. Fixed layouts come from fixture trees, where sys_fixture names both directories whether
// or not they exist; changing ones are built in a temporary folder. Where age matters the reader
// is given a clock that returns a local variable, so time moves when the test says so and at no
// other moment.
SensorDirs sys_fixture(const std::string& name) {
    const std::string dir = fixture_path("sys/" + name);
    return {.hwmon = dir + "/hwmon", .thermal = dir + "/thermal"};
}

}  // namespace

// The text counts thousandths of a degree, so "38850" is 38.85. Both ends of the range belong to
// it: -40000 and 200000 are read, and one step further, -40001 or 200001, gives nothing. One line
// feed at the end may be there or not, but a leading space, a letter after the digits or a decimal
// point rejects the whole text. The twenty nines do not fit in 64 bits and give nothing either,
// rather than the largest number that fits.
TEST(sensors, celsius_of_reads_whole_millidegrees_in_range) {
    const struct {
        const char* text;
        std::optional<double> celsius;
    } cases[] = {
        {"54000\n", 54.0},       {"38850", 38.85},          {"-40000\n", -40.0},  {"200000\n", 200.0},
        {"-40001\n", std::nullopt}, {"200001\n", std::nullopt}, {"65261850\n", std::nullopt},
        {"-273150\n", std::nullopt}, {"N/A\n", std::nullopt}, {"", std::nullopt}, {"\n", std::nullopt},
        {"54.5\n", std::nullopt}, {" 54000", std::nullopt},  {"54000x", std::nullopt},
        {"99999999999999999999\n", std::nullopt},
    };
    // The quotes in the message make an empty text or a lone line feed visible when a case fails.
    for (const auto& c : cases) EXPECT_EQ(celsius_of(c.text), c.celsius) << '"' << c.text << '"';
}

// Control bytes turn into spaces and the ends are trimmed afterwards. In "CPU\tSocket\x1b[31m" the
// tab and the escape byte each become a space, and "[31m" stays as plain text. Two control bytes
// alone leave nothing. A byte that is not UTF-8 becomes the three bytes of the replacement
// character, while valid letters beyond ASCII are kept.
TEST(sensors, clean_name_drops_the_line_feed_and_makes_control_bytes_and_bad_utf8_safe) {
    const struct {
        const char* text;
        const char* clean;
    } cases[] = {
        {"Package id 0\n", "Package id 0"},
        {"  Core 0 \n", "Core 0"},
        {"CPU\tSocket\x1b[31m\n", "CPU Socket [31m"},
        {"Sys\xff\n", "Sys\xEF\xBF\xBD"},
        {"Température\n", "Température"},
        {"\n", ""},
        {"\x01\x02", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.text), c.clean) << c.text;
}

// Everything between prefix and suffix has to be digits, and at least one: "temp12_input" gives
// 12, "temp_input" and "temp1a_input" give nothing. With an empty suffix the number has to reach
// the end of the name, as in "hwmon3".
TEST(sensors, index_in_name_takes_only_a_number_between_prefix_and_suffix) {
    EXPECT_EQ(index_in_name("temp12_input", "temp", "_input"), 12u);
    EXPECT_EQ(index_in_name("hwmon3", "hwmon", ""), 3u);
    EXPECT_EQ(index_in_name("temp_input", "temp", "_input"), std::nullopt);
    EXPECT_EQ(index_in_name("temp1_max", "temp", "_input"), std::nullopt);
    EXPECT_EQ(index_in_name("temp1a_input", "temp", "_input"), std::nullopt);
    EXPECT_EQ(index_in_name("cooling_device0", "thermal_zone", ""), std::nullopt);
}

TEST(sensors, settle_makes_each_chip_and_sensor_unique_and_orders_them) {
    // The temperature is the same 40 throughout, as it plays no part in naming or order. The file
    // name is built from the sensor's index, so index 6 gives "temp6", the text that later sets
    // two equal labels apart.
    auto found = [](const char* chip, const char* sensor, const char* device, unsigned chip_index, unsigned index) {
        return FoundSensor{.sensor = {.chip = chip, .sensor = sensor, .celsius = 40},
                           .device = device,
                           .chip_index = chip_index,
                           .sensor_index = index,
                           .file_name = "temp" + std::to_string(index)};
    };
    // Two kinds of clash are mixed in here. Two chips of one name are told apart by their device:
    // nvme becomes nvme0 and nvme1, and k10temp gets the device's address added. Two sensors of
    // one label on a single chip get their file's name added, as in "Sys (temp6)". acpitz has no
    // clash and keeps its plain names.
    const auto sensors = settle_sensors({
        found("nvme", "Composite", "nvme1", 4, 1),
        found("nvme", "Composite", "nvme0", 2, 1),
        found("k10temp", "Tctl", "0000:00:18.3", 3, 1),
        found("k10temp", "Tctl", "0000:00:19.3", 5, 1),
        found("acpitz", "temp2", "hwmon0", 0, 2),
        found("acpitz", "temp1", "hwmon0", 0, 1),
        found("it8628", "Sys", "hwmon1", 1, 7),
        found("it8628", "Sys", "hwmon1", 1, 6),
    });
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& s : sensors) names.emplace_back(s.chip, s.sensor);
    // The order goes by the chip's name before its number: k10temp, with chip indexes 3 and 5,
    // comes before nvme0 with index 2. Within a chip the sensor index decides, so temp6 comes
    // before temp7 although it was given after it.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"acpitz", "temp1"},
                         {"acpitz", "temp2"},
                         {"it8628", "Sys (temp6)"},
                         {"it8628", "Sys (temp7)"},
                         {"k10temp 0000:00:18.3", "Tctl"},
                         {"k10temp 0000:00:19.3", "Tctl"},
                         {"nvme0", "Composite"},
                         {"nvme1", "Composite"},
                     }));
}

TEST(sensors, the_answer_gives_null_for_an_absent_limit) {
    // No sensors give an empty JSON list, not an error.
    EXPECT_EQ(sensors_answer({}), "[]");
    // A missing limit keeps its key with the value null, so each entry has the same keys. Whole
    // degrees are written with a decimal, 51 as 51.0, and a quote or backslash in a name is
    // escaped.
    EXPECT_EQ(sensors_answer({{.chip = "coretemp", .sensor = "Core 0", .celsius = 51, .max_celsius = 80},
                              {.chip = "x\"y", .sensor = "a\\b", .celsius = 38.85, .critical_celsius = 84.85}}),
              R"([{"chip":"coretemp","sensor":"Core 0","celsius":51.0,"max_celsius":80.0,"critical_celsius":null},)"
              R"({"chip":"x\"y","sensor":"a\\b","celsius":38.85,"max_celsius":null,"critical_celsius":84.85}])");
}

TEST(sensors, each_chip_layout_reads_as_its_sensors) {
    const struct {
        const char* fixture;
        const char* answer;
    } cases[] = {
        // The hwmon chips, so not the thermal zone beside them; drivetemp is left alone.
        {"cpu_package_and_cores",
         R"([{"chip":"acpitz","sensor":"temp1","celsius":27.8,"max_celsius":null,"critical_celsius":105.0},)"
         R"({"chip":"coretemp","sensor":"Package id 0","celsius":54.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 0","celsius":50.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 1","celsius":51.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 2","celsius":52.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 3","celsius":53.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"nct6798","sensor":"SYSTIN","celsius":33.0,"max_celsius":null,"critical_celsius":null}])"},
        // Two drives: the chips take their device's name; an absurd max is none.
        {"nvme",
         R"([{"chip":"nvme0","sensor":"Composite","celsius":38.85,"max_celsius":81.85,"critical_celsius":84.85},)"
         R"({"chip":"nvme0","sensor":"Sensor 1","celsius":38.85,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"nvme0","sensor":"Sensor 2","celsius":45.85,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"nvme1","sensor":"Composite","celsius":40.85,"max_celsius":81.85,"critical_celsius":84.85},)"
         R"({"chip":"nvme1","sensor":"Sensor 1","celsius":40.85,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"nvme1","sensor":"Sensor 2","celsius":47.85,"max_celsius":null,"critical_celsius":null}])"},
        // No hwmon chip: the zones, with their hot and critical trip points.
        {"thermal_zone_only",
         R"([{"chip":"acpitz","sensor":"thermal_zone1","celsius":16.8,"max_celsius":null,"critical_celsius":105.0},)"
         R"({"chip":"cpu_thermal","sensor":"thermal_zone0","celsius":48.312,"max_celsius":85.0,"critical_celsius":90.0},)"
         R"({"chip":"gpu_thermal","sensor":"thermal_zone10","celsius":44.0,"max_celsius":null,"critical_celsius":null}])"},
        // temp1_input a directory, temp2_input failing with EIO: only temp3 is read, and its max fails too.
        {"failing_sensor",
         R"([{"chip":"nvme","sensor":"Sensor 2","celsius":41.85,"max_celsius":null,"critical_celsius":null}])"},
        // No name, text, out of range, control characters, an empty label, bytes that are not UTF-8.
        {"bad_values",
         R"([{"chip":"hwmon0","sensor":"temp1","celsius":41.0,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"it8 628","sensor":"Quote \"q\" and \\\\ back","celsius":35.0,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"it8 628","sensor":"CPU Socket [31m","celsius":-40.0,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"it8 628","sensor":"temp5","celsius":200.0,"max_celsius":null,"critical_celsius":null},)"
         R"j({"chip":"it8 628","sensor":"Sys� (temp6)","celsius":30.0,"max_celsius":null,"critical_celsius":null},)j"
         R"j({"chip":"it8 628","sensor":"Sys� (temp7)","celsius":31.0,"max_celsius":null,"critical_celsius":null}])j"},
    };
    for (const auto& c : cases) {
        // The failing layout logs warnings while it is read. They are caught here, and the test
        // after this one looks at their text.
        LogCapture log;
        // Each layout gets a reader of its own, as a reader keeps names and limits from one read
        // to the next.
        SensorReader reader(sys_fixture(c.fixture));
        EXPECT_EQ(get_sensors(reader), c.answer) << c.fixture;
    }
}

TEST(sensors, a_failing_file_is_logged_once_while_it_fails) {
    // Both reads go through one reader, because it is the reader that remembers which files are
    // failing.
    SensorReader reader(sys_fixture("failing_sensor"));
    LogCapture log;
    reader.read();
    reader.read();
    const std::string text = log.text();
    // Three files fail and each gives one line, so the second read has added nothing. The texts
    // below show that each line names its file and the system's error.
    EXPECT_EQ(log.lines().size(), 3u) << text;
    for (const char* line : {"WARNING - Sensor file ",
                             "temp1_input is left out while it fails: [Errno 21] Is a directory",
                             "temp2_input is left out while it fails: [Errno 5] Input/output error",
                             "temp3_max is left out while it fails: [Errno 5]"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A chip's name, labels and limits serve for a while; its inputs are read every time.
TEST(sensors, names_and_limits_are_read_again_when_the_chips_change_or_their_time_is_up) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("sensors_test_" + std::to_string(::getpid()));
    fs::create_directories(dir / "hwmon/hwmon0");
    // Writing to a file again replaces its text in place, and the set of files in the chip's
    // folder stays the same.
    auto write = [&](const char* file, const char* text) { std::ofstream(dir / "hwmon/hwmon0" / file) << text; };
    write("name", "nvme\n");
    write("temp1_input", "40000\n");
    write("temp1_max", "80000\n");
    // The clock starts at zero and is captured by reference, so adding to this variable is what
    // ages the names and limits the reader holds.
    auto now = std::chrono::steady_clock::time_point{};
    SensorReader reader({.hwmon = (dir / "hwmon").string(), .thermal = (dir / "thermal").string()}, [&] { return now; });
    // Each call makes a new read, so every expectation below looks at the files as they are at
    // that moment.
    auto first = [&] { return reader.read().at(0); };
    EXPECT_EQ(first().celsius, 40.0);
    write("temp1_input", "41000\n");
    write("temp1_max", "70000\n");
    EXPECT_EQ(first().celsius, 41.0);  // the input afresh
    EXPECT_EQ(first().max_celsius, 80.0);  // the limit as first read
    // Exactly the lifetime is enough: limits read at time zero are read again when their age
    // equals kLayoutLifetime, not just when it is past it.
    now += SensorReader::kLayoutLifetime;
    EXPECT_EQ(first().max_celsius, 70.0);
    fs::create_directories(dir / "hwmon/hwmon1");  // a chip more: read again at once
    std::ofstream(dir / "hwmon/hwmon1/name") << "coretemp\n";
    std::ofstream(dir / "hwmon/hwmon1/temp1_input") << "50000\n";
    // The clock has not moved since the limits were read again, so it is the added folder that
    // makes the reader look afresh and find the second chip.
    EXPECT_EQ(reader.read().size(), 2u);
    fs::remove_all(dir);
}

// Directories that do not exist lead to the 500 but leave the log empty. That differs from a file
// that is there and fails, which is logged.
TEST(sensors, neither_directory_answers_500) {
    LogCapture log;
    SensorReader reader({.hwmon = fixture_path("sys/none/hwmon"), .thermal = fixture_path("sys/none/thermal")});
    // The exception is caught by hand because its status and detail are checked too. FAIL() covers
    // the case where nothing is thrown.
    try {
        get_sensors(reader);
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status_code, 500);
        EXPECT_EQ(e.detail, "Error retrieving sensor information");
    }
    EXPECT_EQ(log.lines().size(), 0u) << log.text();
}

// The sampler's beat reads the sensors; the scrape and the route are given that reading while it is recent.
TEST(sensors, the_beats_reading_serves_the_scrape_and_the_route_while_it_is_recent) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("sensors_scrape_test_" + std::to_string(::getpid()));
    fs::create_directories(dir / "hwmon/hwmon0");
    auto input = [&](const char* text) { std::ofstream(dir / "hwmon/hwmon0/temp1_input") << text; };
    std::ofstream(dir / "hwmon/hwmon0/name") << "nvme\n";
    input("40000\n");
    auto now = std::chrono::steady_clock::time_point{};
    // One reader is shared by the collector and the route. A reading made for one of them then
    // serves the other as well.
    auto reader = std::make_shared<SensorReader>(
        SensorDirs{.hwmon = (dir / "hwmon").string(), .thermal = (dir / "thermal").string()}, [&] { return now; });
    const Collector collect = sensors_collector(reader);
    const SensorsRoute route(reader);
    auto scrape = [&] {
        std::string out;
        const Collected collected = collect(out);
        // The collector hands back the text it holds and leaves the caller's string empty, even
        // for a reading made during this very call.
        EXPECT_TRUE(collected.shared_text && out.empty());
        return collected.shared_text ? *collected.shared_text : out;
    };
    auto route_says = [&](const char* celsius) { return route.get_sensors().find(celsius) != std::string::npos; };
    // The scrape writes a whole number of degrees as 40, while the route's JSON writes the same
    // reading as 40.0.
    const std::string at_40 = "nimbrel_sensor_temperature_celsius{chip=\"nvme\",sensor=\"temp1\"} 40\n";
    EXPECT_NE(scrape().find(at_40), std::string::npos) << "no reading yet: one made now";
    input("41000\n");
    // An age of exactly kSensorsServe still counts as recent, so the 41000 now in the file must
    // not show yet.
    now += kSensorsServe;
    EXPECT_NE(scrape().find(at_40), std::string::npos) << "within its time: the same reading";
    EXPECT_TRUE(route_says("\"celsius\":40.0,"));
    // read_now() goes to the files even though a recent reading is at hand, and its result
    // replaces that reading for the scrape and the route.
    EXPECT_EQ(reader->read_now()->sensors.at(0).celsius, 41.0) << "the beat reads afresh";
    EXPECT_NE(scrape().find("sensor=\"temp1\"} 41\n"), std::string::npos) << "and its reading serves the scrape";
    EXPECT_TRUE(route_says("\"celsius\":41.0,"));
    input("42000\n");
    // The last reading was made when the clock stood at kSensorsServe, so its age is now one
    // millisecond over the limit and the scrape has to read for itself.
    now += kSensorsServe + std::chrono::milliseconds(1);
    EXPECT_NE(scrape().find("sensor=\"temp1\"} 42\n"), std::string::npos) << "past its time: read now";

    fs::remove_all(dir);  // neither directory: absent, each scrape finding it so
    // The clock has not moved since 42 was read, so that reading would still be recent. The failed
    // read drops it, or the scrape and the route would go on showing a sensor that is gone.
    EXPECT_THROW(reader->read_now(), SensorsUnreadable);
    std::string out;
    // The collector reports the source as absent and does not throw, while the route turns the
    // same condition into an HTTP error.
    EXPECT_TRUE(collect(out).absent) << "a failed reading serves none";
    EXPECT_THROW(route.get_sensors(), HttpError);
    fs::create_directories(dir / "hwmon/hwmon0");
    std::ofstream(dir / "hwmon/hwmon0/name") << "nvme\n";
    input("43000\n");
    // The clock still stands where it did when the source was absent, so the new value shows that
    // an absence is looked into again on each scrape.
    EXPECT_NE(scrape().find("sensor=\"temp1\"} 43\n"), std::string::npos) << "an absent source is not remembered";
    fs::remove_all(dir);
}
