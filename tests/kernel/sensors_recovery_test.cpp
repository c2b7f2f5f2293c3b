// The sensor reader after a failure or a change of its chips.
#include "kernel/sensors.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/floors.hpp"

namespace fs = std::filesystem;

namespace {

// A directory of the test's own, removed at its end.
struct TempDir {
    fs::path path = fs::temp_directory_path() /
                    ("sensors_recovery_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& file, const char* text) { std::ofstream(file) << text; }

std::size_t lines_with(const LogCapture& log, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : log.lines()) count += line.find(text) != std::string::npos;
    return count;
}

}  // namespace

// The hwmon directory failing (here: a file where it should be, ENOTDIR) is
// logged; when it reads again that is said, and a second failure later is
// logged again, as for a sensor file.
TEST(sensors_recovery, a_hwmon_directory_that_failed_and_read_again_is_logged_when_it_fails_again) {
    TempDir dir;
    const fs::path hwmon = dir.path / "hwmon";
    auto make_failing = [&] {
        fs::remove_all(hwmon);
        write(hwmon, "not a directory\n");
    };
    auto make_readable = [&] {
        fs::remove_all(hwmon);
        fs::create_directories(hwmon / "hwmon0");
        write(hwmon / "hwmon0/name", "coretemp\n");
        write(hwmon / "hwmon0/temp1_input", "40000\n");
    };
    SensorReader reader({.hwmon = hwmon.string(), .thermal = (dir.path / "thermal").string()});
    LogCapture log;
    make_failing();
    EXPECT_THROW(reader.read(), SensorsUnreadable);
    make_readable();
    EXPECT_EQ(reader.read().size(), 1u);
    make_failing();
    EXPECT_THROW(reader.read(), SensorsUnreadable);
    // Said again: the reading between cleared the first failure (its "reads again" is an INFO line).
    EXPECT_EQ(lines_with(log, hwmon.string() + " is left out while it fails"), 2u) << log.text();
}

// A chip that goes and another that comes in its place under the same hwmonN
// (a driver unloaded and another loaded: the kernel gives the lowest free
// number) is read as the new chip at once, not as the old one's name, labels
// and inputs until the layout's time is up.
TEST(sensors_recovery, a_chip_replaced_under_the_same_number_is_read_as_the_new_chip_at_once) {
    TempDir dir;
    const fs::path chip = dir.path / "hwmon/hwmon0";
    fs::create_directories(chip);
    write(chip / "name", "nvme\n");
    write(chip / "temp1_label", "Composite\n");
    write(chip / "temp1_input", "40000\n");
    auto now = std::chrono::steady_clock::time_point{};
    SensorReader reader({.hwmon = (dir.path / "hwmon").string(), .thermal = (dir.path / "thermal").string()},
                        [&] { return now; });
    ASSERT_EQ(reader.read().at(0).chip, "nvme");
    fs::remove_all(chip);
    fs::create_directories(chip);
    write(chip / "name", "k10temp\n");
    write(chip / "temp3_label", "Tctl\n");
    write(chip / "temp3_input", "55000\n");
    now += std::chrono::seconds(5);  // the next sampling
    const auto sensors = reader.read();
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_EQ(sensors.at(0).chip, "k10temp");
    EXPECT_EQ(sensors.at(0).sensor, "Tctl");
    EXPECT_EQ(sensors.at(0).celsius, 55.0);
}
