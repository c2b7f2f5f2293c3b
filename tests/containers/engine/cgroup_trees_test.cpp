// The real binary reading a container's figures from cgroup trees this
// machine's own daemon cannot show (v2, the systemd driver): each fixture tree
// bound over /sys/fs/cgroup, and its /proc/PID over a live process's, in a
// private mount namespace; the stand-in daemon lists the fixture's container
// with that process as its init. The families are the fixture's figures.
#include "tests/support/fake_engine.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scrape.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/floors.hpp"

namespace {

const std::string kId = "4f2a9c1e07b3d2e5f6a7b8c9d0e1f2a34f2a9c1e07b3d2e5f6a7b8c9d0e1f2a3";

// A process whose /proc entry the fixture's is bound over: it only waits.
class Sleeper {
public:
    Sleeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Sleeper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

double machine_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0;
    while (meminfo >> key >> kib)
        if (key == "MemTotal:") return kib * 1024;
    return 0;
}

// The fixture's inspection of its container, running as process `pid`.
std::string inspection(pid_t pid) {
    return R"({"Id":")" + kId + R"(","RestartCount":0,"Config":{"Image":"nginx:1.25"},)"
           R"("State":{"Status":"running","Pid":)" + std::to_string(pid) +
           R"(,"OOMKilled":false,"ExitCode":0,"StartedAt":"2026-12-16T09:00:00Z"}})";
}

}  // namespace

TEST(cgroup_trees, the_binary_reads_v2_and_systemd_driver_trees_as_the_fixtures_give_them) {
    ASSERT_EQ(::geteuid(), 0u) << "a private mount namespace needs root";
    const double machine = machine_memory();
    struct {
        const char* tree;
        double cpu_seconds, memory, limit, read, written, pids, received, sent;
    } cases[] = {
        // v2, cgroupfs driver: a limit of its own; the container's network namespace.
        {"v2-cgroupfs", 7.25, 5242880 - 786432, 134217728, 2097152 + 4096, 65536 + 4096, 2, 2000, 400},
        // v2, systemd driver: no limit is the machine's memory; its /proc/PID/net is the host's.
        {"v2-systemd", 7.25, 4456448, machine, 2101248, 69632, 2, 0, 0},
        // v1, systemd driver: the scheduler's recursive block bytes.
        {"v1-systemd", 12.5, 3145728 - 32768, machine, 1048576, 524288, 3, 2000, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        const std::string tree = fixture_path(std::string("cgroup/") + c.tree);
        Sleeper init;
        ASSERT_GT(init.pid(), 0);
        FakeEngine engine;
        engine.set_answer("/containers/json?all=true",
                          R"([{"Id":")" + kId + R"(","Names":["/web"],"Image":"nginx:1.25","State":"running"}])");
        engine.set_answer("/containers/" + kId + "/json", inspection(init.pid()));
        ::setenv("DOCKER_HOST", ("unix://" + engine.socket_path()).c_str(), 1);
        // The paths go in as the script's arguments, never into its text.
        ServiceProcess service(
            "unshare",
            {"-m", "sh", "-c",
             "mount --make-rprivate / && mount --bind \"$1/sys/fs/cgroup\" /sys/fs/cgroup && "
             "mount --bind \"$1/proc/4242\" \"/proc/$2\" && exec \"$3\" --web.listen-address=127.0.0.1:0",
             "sh", tree, std::to_string(init.pid()), SERVICE_BINARY});
        ::unsetenv("DOCKER_HOST");
        ASSERT_TRUE(service.started());
        const int port = listening_port(service.wait_for_line("Listening on"));
        ASSERT_GT(port, 0) << service.err();
        const auto answer = http_get(static_cast<std::uint16_t>(port), "/metrics");
        ASSERT_EQ(answer.status, 200);
        const Scrape scrape = read_scrape(answer.body);
        const std::string web = "{name=\"web\",id=\"" + kId.substr(0, 12) + "\"}";
        ASSERT_EQ(scrape.at("nimbrel_source_up{source=\"docker\"}"), 1) << service.err();
        EXPECT_DOUBLE_EQ(scrape.at("nimbrel_container_cpu_seconds_total" + web), c.cpu_seconds);
        EXPECT_EQ(scrape.at("nimbrel_container_memory_usage_bytes" + web), c.memory);
        EXPECT_EQ(scrape.at("nimbrel_container_memory_limit_bytes" + web), c.limit);
        EXPECT_EQ(scrape.at("nimbrel_container_block_read_bytes_total" + web), c.read);
        EXPECT_EQ(scrape.at("nimbrel_container_block_write_bytes_total" + web), c.written);
        EXPECT_EQ(scrape.at("nimbrel_container_pids" + web), c.pids);
        EXPECT_EQ(scrape.at("nimbrel_container_network_receive_bytes_total" + web), c.received);
        EXPECT_EQ(scrape.at("nimbrel_container_network_transmit_bytes_total" + web), c.sent);
        // Read from the tree, not from the stand-in's stats (which it would answer with other figures).
        EXPECT_EQ(engine.requests("/containers/" + kId + "/stats"), 0u);
        EXPECT_NE(service.wait_for_line("Container figures are read", 2000).find("from the kernel"), std::string::npos)
            << service.err();
        EXPECT_EQ(service.stop(SIGTERM), 0);
    }
}
