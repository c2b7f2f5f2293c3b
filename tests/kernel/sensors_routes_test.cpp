// /api/sensors and the sensor families of /metrics from the real binary, with
// fixture trees mounted over /sys/class/hwmon and /sys/class/thermal in a mount
// namespace of this test process's own (root), which the binary inherits.
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

namespace fs = std::filesystem;

// The tests run the service's binary as a child process and compare its answers, its scrape and
// its log with what a fixture tree should give. The order of setup matters: the test enters its
// own mount namespace, then MountedSysClass covers /sys/class, then Running starts the service,
// which inherits those mounts. At the end of the scope the order is reversed, so the service goes
// before the mounts do. Root is needed throughout. In the second test the files under the mount
// change while the service runs.
void enter_private_mount_namespace() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a private mount namespace needs root and a process of one thread: "
                                         << std::strerror(errno);
    // A new namespace starts with copies of the mounts, and these may still be shared with the
    // namespace they came from. Making the whole tree private keeps the tmpfs and the binds below
    // from showing up on the host. It has to follow the unshare, or it would change the host's own
    // mounts.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
}

// An empty /sys/class (a tmpfs: the machine may have no hwmon directory to mount over)
// with the fixture's hwmon and thermal trees, each where it has one.
class MountedSysClass {
public:
    // Failures are reported with EXPECT, since a constructor cannot use the ASSERT macros, which
    // return a value-less result from the function. The test then goes on and fails with the
    // reason already in its output.
    explicit MountedSysClass(const fs::path& fixture) {
        // The tmpfs hides the machine's real sensors and gives a place where folders can be made,
        // which sysfs does not allow. The result is kept so that the destructor takes away no
        // mount but its own.
        mounted_ = ::mount("none", "/sys/class", "tmpfs", 0, nullptr) == 0;
        EXPECT_TRUE(mounted_) << "mount tmpfs on /sys/class: " << std::strerror(errno);
        for (const char* dir : {"hwmon", "thermal"}) {
            // A folder the fixture lacks is not made here either. The service then finds it absent
            // instead of empty, which is what the "none" case is about.
            if (!fs::exists(fixture / dir)) continue;
            // A bind mount needs a target that exists, so the empty folder is made first.
            fs::create_directory(fs::path("/sys/class") / dir);
            const std::string target = std::string("/sys/class/") + dir;
            EXPECT_EQ(::mount((fixture / dir).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
                << "bind " << target << ": " << std::strerror(errno);
        }
    }
    ~MountedSysClass() {
        // A plain unmount fails as busy while other mounts sit below it. The lazy detach takes the
        // whole tree away at once, so the next case starts from the real /sys/class again.
        if (mounted_) ::umount2("/sys/class", MNT_DETACH);  // with the binds under it
    }

private:
    bool mounted_ = false;
};

// Port 0 lets the kernel pick a free port, and the one picked is read back from the service's own
// "Listening on" line. The service is declared before the port because the constructor's body
// needs it running. The tests take a port still at 0 as a failed start and print the service's
// log.
struct Running {
    ServiceProcess service{std::vector<std::string>{"--port", "0"}};
    std::uint16_t port = 0;
    Running() { port = static_cast<std::uint16_t>(listening_port(service.wait_for_line("Listening on"))); }
};

// The sensor lines of a scrape, and its sensors source's nimbrel_source_up.
std::string sensor_lines(const std::string& scrape) {
    std::string out;
    std::istringstream lines(scrape);
    // The HELP and TYPE lines stay in, as they carry the family's name too. The duration of the
    // sensors source is dropped because its value differs from run to run, and the result is
    // compared letter by letter.
    for (std::string line; std::getline(lines, line);)
        if (line.find("nimbrel_sensor_") != std::string::npos || line.find("source=\"sensors\"") != std::string::npos)
            if (line.find("nimbrel_source_duration_seconds") == std::string::npos) out += line + "\n";
    return out;
}

// The search goes on one character after each match, so overlapping matches would count too: "aa"
// is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(sensors_routes, the_real_binary_answers_each_chip_layout) {
    enter_private_mount_namespace();
    const struct {
        const char* fixture;
        int status;
        const char* body;
        // A null pointer means the scrape is not compared for this layout. An empty text is a
        // check of its own: the scrape must hold no sensor line at all.
        const char* metrics;
    } cases[] = {
        {"cpu_package_and_cores", 200,
         R"([{"chip":"acpitz","sensor":"temp1","celsius":27.8,"max_celsius":null,"critical_celsius":105.0},)"
         R"({"chip":"coretemp","sensor":"Package id 0","celsius":54.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 0","celsius":50.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 1","celsius":51.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 2","celsius":52.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"coretemp","sensor":"Core 3","celsius":53.0,"max_celsius":80.0,"critical_celsius":100.0},)"
         R"({"chip":"nct6798","sensor":"SYSTIN","celsius":33.0,"max_celsius":null,"critical_celsius":null}])",
         "# HELP nimbrel_sensor_temperature_celsius A temperature sensor's reading.\n"
         "# TYPE nimbrel_sensor_temperature_celsius gauge\n"
         "nimbrel_sensor_temperature_celsius{chip=\"acpitz\",sensor=\"temp1\"} 27.8\n"
         "nimbrel_sensor_temperature_celsius{chip=\"coretemp\",sensor=\"Package id 0\"} 54\n"
         "nimbrel_sensor_temperature_celsius{chip=\"coretemp\",sensor=\"Core 0\"} 50\n"
         "nimbrel_sensor_temperature_celsius{chip=\"coretemp\",sensor=\"Core 1\"} 51\n"
         "nimbrel_sensor_temperature_celsius{chip=\"coretemp\",sensor=\"Core 2\"} 52\n"
         "nimbrel_sensor_temperature_celsius{chip=\"coretemp\",sensor=\"Core 3\"} 53\n"
         "nimbrel_sensor_temperature_celsius{chip=\"nct6798\",sensor=\"SYSTIN\"} 33\n"
         "# HELP nimbrel_sensor_max_celsius The sensor's high mark, as its chip gives it (tempN_max, a zone's hot "
         "trip point).\n"
         "# TYPE nimbrel_sensor_max_celsius gauge\n"
         "nimbrel_sensor_max_celsius{chip=\"coretemp\",sensor=\"Package id 0\"} 80\n"
         "nimbrel_sensor_max_celsius{chip=\"coretemp\",sensor=\"Core 0\"} 80\n"
         "nimbrel_sensor_max_celsius{chip=\"coretemp\",sensor=\"Core 1\"} 80\n"
         "nimbrel_sensor_max_celsius{chip=\"coretemp\",sensor=\"Core 2\"} 80\n"
         "nimbrel_sensor_max_celsius{chip=\"coretemp\",sensor=\"Core 3\"} 80\n"
         "# HELP nimbrel_sensor_critical_celsius The sensor's critical mark, as its chip gives it (tempN_crit, a "
         "zone's critical trip point).\n"
         "# TYPE nimbrel_sensor_critical_celsius gauge\n"
         "nimbrel_sensor_critical_celsius{chip=\"acpitz\",sensor=\"temp1\"} 105\n"
         "nimbrel_sensor_critical_celsius{chip=\"coretemp\",sensor=\"Package id 0\"} 100\n"
         "nimbrel_sensor_critical_celsius{chip=\"coretemp\",sensor=\"Core 0\"} 100\n"
         "nimbrel_sensor_critical_celsius{chip=\"coretemp\",sensor=\"Core 1\"} 100\n"
         "nimbrel_sensor_critical_celsius{chip=\"coretemp\",sensor=\"Core 2\"} 100\n"
         "nimbrel_sensor_critical_celsius{chip=\"coretemp\",sensor=\"Core 3\"} 100\n"
         "nimbrel_source_up{source=\"sensors\"} 1\n"},
        {"nvme", 200,
         R"([{"chip":"nvme0","sensor":"Composite","celsius":38.85,"max_celsius":81.85,"critical_celsius":84.85},)"
         R"({"chip":"nvme0","sensor":"Sensor 1","celsius":38.85,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"nvme0","sensor":"Sensor 2","celsius":45.85,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"nvme1","sensor":"Composite","celsius":40.85,"max_celsius":81.85,"critical_celsius":84.85},)"
         R"({"chip":"nvme1","sensor":"Sensor 1","celsius":40.85,"max_celsius":null,"critical_celsius":null},)"
         R"({"chip":"nvme1","sensor":"Sensor 2","celsius":47.85,"max_celsius":null,"critical_celsius":null}])",
         nullptr},
        {"thermal_zone_only", 200,
         R"([{"chip":"acpitz","sensor":"thermal_zone1","celsius":16.8,"max_celsius":null,"critical_celsius":105.0},)"
         R"({"chip":"cpu_thermal","sensor":"thermal_zone0","celsius":48.312,"max_celsius":85.0,"critical_celsius":90.0},)"
         R"({"chip":"gpu_thermal","sensor":"thermal_zone10","celsius":44.0,"max_celsius":null,"critical_celsius":null}])",
         nullptr},
        {"failing_sensor", 200,
         R"([{"chip":"nvme","sensor":"Sensor 2","celsius":41.85,"max_celsius":null,"critical_celsius":null}])",
         "# HELP nimbrel_sensor_temperature_celsius A temperature sensor's reading.\n"
         "# TYPE nimbrel_sensor_temperature_celsius gauge\n"
         "nimbrel_sensor_temperature_celsius{chip=\"nvme\",sensor=\"Sensor 2\"} 41.85\n"
         "# HELP nimbrel_sensor_max_celsius The sensor's high mark, as its chip gives it (tempN_max, a zone's hot "
         "trip point).\n"
         "# TYPE nimbrel_sensor_max_celsius gauge\n"
         "# HELP nimbrel_sensor_critical_celsius The sensor's critical mark, as its chip gives it (tempN_crit, a "
         "zone's critical trip point).\n"
         "# TYPE nimbrel_sensor_critical_celsius gauge\n"
         "nimbrel_source_up{source=\"sensors\"} 1\n"},
        // Neither directory: the route's 500, and no sensors source at all in the scrape.
        {"none", 500, R"({"detail":"Error retrieving sensor information"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // The mount has to stand before the service is started on the next line. Both are made
        // anew for each layout, so nothing the service remembers carries over to the next one.
        MountedSysClass mounted(fs::path(fixture_path("sys")) / c.fixture);
        Running running;
        ASSERT_NE(running.port, 0) << running.service.err();
        // The second request has to give the same answer as the first. For the failing layout it
        // also gives the service a chance to log a failure twice, which the counts below would
        // show.
        for (int request = 0; request < 2; ++request) {
            auto answer = http_get(running.port, "/api/sensors");
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.body, c.body);
            EXPECT_EQ(answer.headers["content-type"], "application/json");
        }
        if (c.metrics) {
            EXPECT_EQ(sensor_lines(http_get(running.port, "/metrics").body), c.metrics);
        }
        // This line does not come, so the call waits out its time limit. That leaves late log
        // lines time to arrive before the log is counted.
        running.service.wait_for_line("not a line it writes", 200);
        const std::string& log = running.service.err();
        if (std::string(c.fixture) == "failing_sensor") {
            // Two answers and a scrape: each failing file logged once.
            EXPECT_EQ(count(log, "is left out while it fails"), 3u) << log;
            EXPECT_EQ(count(log, "/sys/class/hwmon/hwmon0/temp2_input is left out while it fails: [Errno 5] "
                                 "Input/output error"),
                      1u)
                << log;
        } else {
            // "Sensor file" is how the warning about a failing file begins. The other layouts log
            // none, and neither does the one where both directories are missing.
            EXPECT_EQ(count(log, "Sensor file"), 0u) << log;
        }
    }
}

// A sensor that fails while its device sleeps and reads again when it wakes.
TEST(sensors_routes, a_failing_sensor_is_left_out_until_it_reads_again) {
    enter_private_mount_namespace();
    // The tree lies outside /sys/class and is bound over it below. The test can therefore change
    // it at its usual path while the service sees the change under /sys/class.
    const fs::path dir = fs::temp_directory_path() / ("sensors_routes_test_" + std::to_string(::getpid()));
    fs::create_directories(dir / "hwmon/hwmon0");
    std::ofstream(dir / "hwmon/hwmon0/name") << "nvme\n";
    std::ofstream(dir / "hwmon/hwmon0/temp1_label") << "Composite\n";
    // The link is resolved by the process that reads it, so the service opens its own memory file.
    // Reading that from offset 0, where nothing is mapped, fails with an input/output error, much
    // as a sleeping drive's sensor would.
    fs::create_symlink("/proc/self/mem", dir / "hwmon/hwmon0/temp1_input");  // EIO
    {
        // The inner scope stops the service and detaches the mounts before the tree is removed at
        // the end.
        MountedSysClass mounted(dir);
        Running running;
        ASSERT_NE(running.port, 0) << running.service.err();
        // The chip is there but no sensor of it reads, which gives an empty list and not the 500
        // of missing directories.
        EXPECT_EQ(http_get(running.port, "/api/sensors").body, "[]");
        EXPECT_EQ(http_get(running.port, "/api/sensors").body, "[]");
        // The link has to go first. Opening it for writing would follow it into the test process's
        // own memory file instead of making a plain one.
        fs::remove(dir / "hwmon/hwmon0/temp1_input");
        std::ofstream(dir / "hwmon/hwmon0/temp1_input") << "39850\n";
        // The sampler's next beat reads it, and the route answers that reading.
        EXPECT_NE(running.service.wait_for_line("temp1_input reads again", 8000), "");
        // The file's 39850 thousandths of a degree are answered as 39.85. The route is asked after
        // the log line has come, since before that it may still answer the earlier reading.
        EXPECT_EQ(http_get(running.port, "/api/sensors").body,
                  R"([{"chip":"nvme","sensor":"Composite","celsius":39.85,"max_celsius":null,"critical_celsius":null}])");
        // Two requests and the sampler's beats all met the failing file, and it is logged a single
        // time.
        EXPECT_EQ(count(running.service.err(), "is left out while it fails"), 1u) << running.service.err();
    }
    fs::remove_all(dir);
}
