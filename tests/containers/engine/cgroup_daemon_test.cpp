// Against a real Docker daemon of the test's own: each container's figures read
// from its cgroups and its process equal the daemon's own stats of it, read by
// the service's reader of those stats, the moment before.
#include "containers/engine/cgroup_figures.hpp"
#include "tests/support/private_dockerd.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// One GET of the daemon's API; HTTP/1.0, so the body comes whole and unchunked.
std::string api_get(const std::string& socket_path, const std::string& target) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: docker\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char chunk[8192];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// The whole disk that holds `path` ("/dev/vda"), or empty where none does (tmpfs).
std::string disk_holding(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || major(st.st_dev) == 0) return {};
    std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    if (::access((device + "/partition").c_str(), F_OK) == 0) device += "/..";  // a partition's disk
    std::ifstream uevent(device + "/uevent");
    for (std::string line; std::getline(uevent, line);)
        if (line.starts_with("DEVNAME=") && ::access(("/dev/" + line.substr(8)).c_str(), F_OK) == 0)
            return "/dev/" + line.substr(8);
    return {};
}

struct Compared {
    ContainerFigures daemon, ours;
    double seconds_between = 0;  // from asking the daemon to the end of our read
};

// A running container as its inspection gives it.
struct Running {
    ContainerListing container;
    long pid = 0;
};

// One docker inspect for all of them, by name.
std::map<std::string, Running> inspect(const PrivateDockerd& daemon, const std::vector<std::string>& names) {
    std::vector<std::string> command = {"inspect", "--format", "{{.Name}} {{.Id}} {{.State.Pid}}"};
    command.insert(command.end(), names.begin(), names.end());
    const auto inspected = daemon.docker(command);
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    std::map<std::string, Running> running;
    std::istringstream lines(inspected.out);
    for (std::string name, id; lines >> name >> id;) {
        Running r{{id, name.substr(1), "running", PrivateDockerd::kImage}, 0};
        lines >> r.pid;
        running[r.container.name] = r;
    }
    EXPECT_EQ(running.size(), names.size()) << inspected.out;
    return running;
}

// Ours read afresh, or from the files `held` holds open since an earlier read.
Compared compare(const PrivateDockerd& daemon, const Running& running, HeldCgroupFigures* held = nullptr) {
    const ContainerListing& container = running.container;
    Compared compared;
    const auto start = std::chrono::steady_clock::now();
    compared.daemon = read_container_stats(
        container, api_get(daemon.socket_path(), "/containers/" + container.id + "/stats?stream=false&one-shot=true"));
    compared.ours =
        held ? held->read(container, running.pid) : read_cgroup_figures(CgroupHost{}, container, running.pid);
    compared.seconds_between = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return compared;
}

// Each of them at once: the daemon answers a stats request at its next sample, a second apart.
std::map<std::string, Compared> compare_all(const PrivateDockerd& daemon, const std::map<std::string, Running>& running,
                                            HeldCgroupFigures* held = nullptr) {
    std::map<std::string, std::future<Compared>> asked;
    for (const auto& entry : running) {
        const Running& r = entry.second;
        asked[entry.first] = std::async(std::launch::async, [&daemon, &r, held] { return compare(daemon, r, held); });
    }
    std::map<std::string, Compared> compared;
    for (auto& [name, answer] : asked) compared[name] = answer.get();
    return compared;
}

void print(const std::string& name, const Compared& c) {
    auto row = [](const char* family, double daemon, double ours) {
        std::printf("  %-22s %18.0f %18.0f %12.0f\n", family, daemon, ours, ours - daemon);
    };
    std::printf("%s: the daemon's stats, then ours %.1f ms later\n", name.c_str(), c.seconds_between * 1e3);
    std::printf("  %-22s %18s %18s %12s\n", "family", "daemon", "cgroups", "ours-daemon");
    std::printf("  %-22s %18.6f %18.6f %12.6f\n", "cpu_seconds", c.daemon.cpu_seconds, c.ours.cpu_seconds,
                c.ours.cpu_seconds - c.daemon.cpu_seconds);
    row("memory_usage_bytes", c.daemon.memory_usage_bytes.value_or(-1), c.ours.memory_usage_bytes.value_or(-1));
    row("memory_limit_bytes", c.daemon.memory_limit_bytes.value_or(-1), c.ours.memory_limit_bytes.value_or(-1));
    row("network_receive_bytes", c.daemon.network_receive_bytes, c.ours.network_receive_bytes);
    row("network_transmit_bytes", c.daemon.network_transmit_bytes, c.ours.network_transmit_bytes);
    row("block_read_bytes", c.daemon.block_read_bytes, c.ours.block_read_bytes);
    row("block_write_bytes", c.daemon.block_write_bytes, c.ours.block_write_bytes);
    row("pids", c.daemon.pids.value_or(-1), c.ours.pids.value_or(-1));
}

void expect_same(const Compared& c) {
    EXPECT_EQ(c.ours.id, c.daemon.id);
    EXPECT_EQ(c.ours.name, c.daemon.name);
    // CPU time goes on between the two reads, by at most one CPU's worth for
    // these one-process containers (a little more for rounding).
    EXPECT_GE(c.ours.cpu_seconds, c.daemon.cpu_seconds);
    EXPECT_LE(c.ours.cpu_seconds - c.daemon.cpu_seconds, c.seconds_between + 1e-6);
    ASSERT_TRUE(c.daemon.memory_usage_bytes && c.ours.memory_usage_bytes);
    // The kernel may charge or uncharge a page between the reads.
    EXPECT_LE(std::abs(*c.ours.memory_usage_bytes - *c.daemon.memory_usage_bytes), 4096);
    EXPECT_EQ(c.ours.memory_limit_bytes, c.daemon.memory_limit_bytes);
    EXPECT_EQ(c.ours.network_receive_bytes, c.daemon.network_receive_bytes);
    EXPECT_EQ(c.ours.network_transmit_bytes, c.daemon.network_transmit_bytes);
    EXPECT_EQ(c.ours.block_read_bytes, c.daemon.block_read_bytes);
    EXPECT_EQ(c.ours.block_write_bytes, c.daemon.block_write_bytes);
    EXPECT_EQ(c.ours.pids, c.daemon.pids);
}

}  // namespace

TEST(cgroup_daemon, each_containers_figures_equal_the_daemons_own_stats) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    const std::string image = PrivateDockerd::kImage;
    struct {
        std::vector<std::string> run;
        bool paused = false;
    } containers[] = {
        {{"--name", "busy", "--network", "none", "--memory", "64m", image, "sh", "-c", "yes > /dev/null"}},
        {{"--name", "idle", "--network", "none", image, "sleep", "100000"}},
        {{"--name", "paused", "--network", "none", image, "sh", "-c", "yes > /dev/null"}, true},
        // Direct block I/O of its own (1 MiB each way), two processes or three. The kernel counts a
        // v1 cgroup's I/O only on a disk with a throttle set: one far above what it does.
        {{"--name", "disk", "--network", "none", image, "sh", "-c",
          "dd if=/dev/zero of=/f bs=64k count=16 oflag=direct 2>/dev/null; "
          "dd if=/f of=/dev/null bs=64k iflag=direct 2>/dev/null; sleep 100000 & sleep 100000"}},
        // On the host's network: the daemon counts no network of its own.
        {{"--name", "host-net", "--network", "host", image, "sleep", "100000"}},
    };
    const std::string disk = disk_holding(daemon.socket_path());
    if (!disk.empty()) {
        auto& run = containers[3].run;
        ASSERT_EQ(run[1], "disk");
        run.insert(run.begin() + 2, {"--device-read-bps", disk + ":10gb", "--device-write-bps", disk + ":10gb"});
    }
    // Started side by side: each start takes the daemon a second or two.
    std::vector<std::future<ProgramResult>> starts;
    for (const auto& c : containers) {
        std::vector<std::string> command = {"run", "-d"};
        command.insert(command.end(), c.run.begin(), c.run.end());
        starts.push_back(std::async(std::launch::async, [&daemon, command] { return daemon.docker(command); }));
    }
    for (auto& start : starts) {
        const ProgramResult started = start.get();
        ASSERT_EQ(started.status, 0) << started.err;
    }
    for (const auto& c : containers)
        if (c.paused) ASSERT_EQ(daemon.docker({"pause", c.run[1]}).status, 0);
    // The disk container's writes and reads are done, the busy one has burnt a while.
    for (int i = 0; i < 100 && daemon.docker({"top", "disk"}).out.find("dd if") != std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(500ms);

    std::vector<std::string> names;
    for (const auto& c : containers) names.push_back(c.run[1]);
    const std::map<std::string, Running> running = inspect(daemon, names);
    ASSERT_EQ(running.size(), names.size());
    EXPECT_EQ(cgroup_reading_problem(CgroupHost{}, running.at("busy").pid), "");
    const std::map<std::string, Compared> fresh = compare_all(daemon, running);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Compared& compared = fresh.at(name);
        if (name == "busy") print(name, compared);
        expect_same(compared);
        if (name == "busy") {
            EXPECT_GT(compared.ours.cpu_seconds, 0.2);
            EXPECT_EQ(compared.ours.memory_limit_bytes, 64 * 1024 * 1024);
        }
        if (name == "disk") {
            EXPECT_GE(compared.ours.pids, 2);  // its shell may give way to the last sleep
            if (disk.empty()) {
                std::printf("disk: the daemon's data is on no block device here: no block I/O to count\n");
            } else {
                std::printf("disk: %.0f bytes read and %.0f written on %s, the daemon says %.0f and %.0f\n",
                            compared.ours.block_read_bytes, compared.ours.block_write_bytes, disk.c_str(),
                            compared.daemon.block_read_bytes, compared.daemon.block_write_bytes);
                EXPECT_GE(compared.ours.block_write_bytes, 1 << 20);
                EXPECT_GE(compared.ours.block_read_bytes, 1 << 20);
            }
        }
    }
    // The same from files held open since a first read, as a collection after collection reads them.
    HeldCgroupFigures held;
    for (const auto& [name, r] : running) held.read(r.container, r.pid);
    std::this_thread::sleep_for(200ms);
    for (const auto& [name, compared] : compare_all(daemon, running, &held)) {
        SCOPED_TRACE("held " + name);
        expect_same(compared);
    }
    EXPECT_EQ(held.containers_held(), std::size(containers));

    // The paused container's figures stand still.
    const Compared paused = compare(daemon, running.at("paused"), &held);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held.read(running.at("paused").container, running.at("paused").pid).cpu_seconds,
              paused.ours.cpu_seconds);

    // A container removed after its inspection: its process and cgroups are gone, and the error says whose.
    const ContainerListing& idle = running.at("idle").container;
    const long pid = running.at("idle").pid;
    ASSERT_EQ(daemon.docker({"rm", "-f", "idle"}).status, 0);
    try {
        read_cgroup_figures(CgroupHost{}, idle, pid);
        ADD_FAILURE() << "read the figures of a removed container";
    } catch (const CgroupUnreadable& e) {
        EXPECT_NE(std::string(e.what()).find("container idle: "), std::string::npos) << e.what();
        std::printf("removed: %s\n", e.what());
    }
    // Its held files, too, read no more: the kernel refuses them once the cgroup and the process are gone.
    EXPECT_THROW(held.read(idle, pid), CgroupUnreadable);
    EXPECT_EQ(held.containers_held(), std::size(containers) - 1);
}
