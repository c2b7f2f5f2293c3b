// The real kernel's interfaces, in network namespaces of the test's own (root):
// a veth pair between this process's namespace and a child's, a known amount
// sent over it, the link set down, one end deleted.
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/floors.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::size_t kSent = 20 * 1000 * 1000;
constexpr const char* kPeerAddress = "10.211.0.2";
constexpr std::uint16_t kPeerPort = 5201;

void ip(const std::vector<std::string>& args) {
    const ProgramResult result = run_program("/usr/sbin/ip", args);
    ASSERT_EQ(result.status, 0) << "ip " << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << result.err;
}

// `ip` in the peer's network namespace.
void in_peer(const std::string& net, std::vector<std::string> args) {
    args.insert(args.begin(), {net, "/usr/sbin/ip"});
    const ProgramResult result = run_program("/usr/bin/nsenter", args);
    ASSERT_EQ(result.status, 0) << "nsenter ip " << args[2] << ": " << result.err;
}

// The kernel's own count of what `device` sent, as `ip -s link` gives it.
std::uint64_t kernel_transmit_bytes(const std::string& device) {
    const ProgramResult result = run_program("/usr/sbin/ip", {"-s", "-j", "link", "show", "dev", device});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto shown = json::parse(result.out);
    return shown.at(0).at("stats64").at("tx").at("bytes").to_number<std::uint64_t>();
}

// This process's own network and mount namespaces, with a sysfs that shows its interfaces.
void enter_private_namespaces() {
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0)
        << "private namespaces need root and a process of one thread: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    ip({"link", "set", "lo", "up"});  // for the test's server on 127.0.0.1
}

// A child in a network namespace of its own that takes the peer end and
// receives on it until the sender closes. Forked before any thread starts.
struct Receiver {
    pid_t pid = -1;
    int ready[2], configured[2];

    Receiver() {
        if (::pipe(ready) != 0 || ::pipe(configured) != 0) return;
        pid = ::fork();
        if (pid != 0) return;
        char byte;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // it goes with the test, however that ends
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        if (::write(ready[1], "r", 1) != 1 || ::read(configured[0], &byte, 1) != 1) ::_exit(3);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(kPeerPort)};
        ::inet_pton(AF_INET, kPeerAddress, &address.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
            ::_exit(4);
        if (::write(ready[1], "l", 1) != 1) ::_exit(5);
        const int connection = ::accept(listener, nullptr, nullptr);
        static char buffer[1 << 16];
        std::size_t received = 0;
        ssize_t n;
        while ((n = ::read(connection, buffer, sizeof buffer)) > 0) received += static_cast<std::size_t>(n);
        if (received != kSent) std::fprintf(stderr, "received %zu bytes (%s)\n", received, std::strerror(errno));
        // Its end of the pair goes with its namespace: it stays until the test is done.
        if (::write(ready[1], received == kSent ? "d" : "x", 1) != 1) ::_exit(6);
        while (::read(configured[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ~Receiver() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool wait_for(char expected) {
        char byte = 0;
        return ::read(ready[0], &byte, 1) == 1 && byte == expected;
    }
};

json::object interface_named(std::uint16_t port, const std::string& name) {
    const auto answer = http_get(port, "/api/network");
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto interfaces = json::parse(answer.body);
    for (const auto& entry : interfaces.as_array())
        if (entry.at("name") == name.c_str()) return entry.as_object();
    std::ifstream dev("/proc/net/dev");
    ADD_FAILURE() << "no " << name << " in " << answer.body << "\n" << std::string(std::istreambuf_iterator<char>(dev), {});
    return {};
}

void expect_no_negative_rate(std::uint16_t port) {
    const auto answer = http_get(port, "/api/network");
    const auto interfaces = json::parse(answer.body);
    for (const auto& entry : interfaces.as_array())
        for (const char* rate : {"receive_bytes_per_second", "transmit_bytes_per_second"})
            if (!entry.at(rate).is_null()) EXPECT_GE(entry.at(rate).to_number<double>(), 0) << answer.body;
}

}  // namespace

TEST(network_namespace, a_veth_pairs_traffic_state_and_end_as_the_kernel_counts_them) {
    enter_private_namespaces();
    Receiver receiver;
    ASSERT_GT(receiver.pid, 0) << std::strerror(errno);
    ASSERT_TRUE(receiver.wait_for('r'));
    ip({"link", "add", "nva", "type", "veth", "peer", "name", "nvb"});
    ip({"link", "set", "nvb", "netns", std::to_string(receiver.pid)});
    ip({"addr", "add", "10.211.0.1/24", "dev", "nva"});
    ip({"link", "set", "nva", "up"});
    const std::string peer = "--net=/proc/" + std::to_string(receiver.pid) + "/ns/net";
    in_peer(peer, {"addr", "add", "10.211.0.2/24", "dev", "nvb"});
    in_peer(peer, {"link", "set", "nvb", "up"});
    ASSERT_EQ(::write(receiver.configured[1], "g", 1), 1);
    ASSERT_TRUE(receiver.wait_for('l'));

    Sources sources = proc_fixture("normal");
    sources.net_dev = kNetDevPath;  // the kernel's, of this namespace
    sources.net_class = kNetClassDir;
    sources.sample_interval = 1s;
    TestServer server(make_routes(sources));
    EXPECT_EQ(interface_named(server.port(), "nva").at("kind"), "virtual");

    // The 20 MB go at an even pace over 5 s, so each of the sampler's
    // intervals in the middle sees the same rate as the whole.
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(kPeerPort)};
    ::inet_pton(AF_INET, kPeerAddress, &address.sin_addr);
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const std::uint64_t kernel_before = kernel_transmit_bytes("nva");
    const auto start = std::chrono::steady_clock::now();
    constexpr double kPaceSeconds = 5;
    constexpr std::size_t kChunk = 50 * 1000;
    static char chunk[kChunk];
    std::optional<double> rate_midway;
    for (std::size_t sent = 0; sent < kSent; sent += kChunk) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(kPaceSeconds * sent / kSent)));
        ASSERT_EQ(::send(sender, chunk, kChunk, MSG_NOSIGNAL), static_cast<ssize_t>(kChunk)) << std::strerror(errno);
        if (!rate_midway && std::chrono::steady_clock::now() - start > 3500ms) {
            const auto rate = interface_named(server.port(), "nva").at("transmit_bytes_per_second");
            if (!rate.is_null()) rate_midway = rate.to_number<double>();
        }
    }
    ::shutdown(sender, SHUT_WR);
    EXPECT_TRUE(receiver.wait_for('d')) << "the peer received every byte";
    ::close(sender);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t kernel_after = kernel_transmit_bytes("nva");
    const double kernel_rate = static_cast<double>(kernel_after - kernel_before) / seconds;

    const auto nva = interface_named(server.port(), "nva");
    const auto transmitted = nva.at("transmit_bytes").to_number<std::uint64_t>();
    EXPECT_GE(kernel_after - kernel_before, kSent) << "the kernel counts headers too";
    EXPECT_NEAR(static_cast<double>(transmitted), static_cast<double>(kernel_transmit_bytes("nva")),
                0.05 * static_cast<double>(kernel_after))
        << "the counter is the kernel's";
    EXPECT_EQ(nva.at("receive_bytes").to_number<std::uint64_t>() > 0, true);
    ASSERT_TRUE(rate_midway) << "the sampler gave a rate while the data went";
    EXPECT_NEAR(*rate_midway, kernel_rate, 0.05 * kernel_rate) << "the rate over one of the sampler's intervals";
    std::cout << "sent 20 MB in " << seconds << " s: kernel " << kernel_rate << " B/s, sampler " << *rate_midway
              << " B/s\n";

    // The state as the sampler last read it: within one of its intervals.
    ip({"link", "set", "nva", "down"});
    const auto down_at = std::chrono::steady_clock::now();
    while (interface_named(server.port(), "nva").at("state") != "down" &&
           std::chrono::steady_clock::now() - down_at < 3s)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(interface_named(server.port(), "nva").at("state"), "down");

    // Deleting one end deletes the pair; one made anew under the name counts from 0.
    ip({"link", "del", "nva"});
    {
        const auto answer = http_get(server.port(), "/api/network");
        EXPECT_EQ(answer.body.find("\"nva\""), std::string::npos) << "gone at once: " << answer.body;
    }
    std::this_thread::sleep_for(1200ms);
    expect_no_negative_rate(server.port());
    ip({"link", "add", "nva", "type", "veth", "peer", "name", "nvc"});
    ip({"link", "set", "nva", "up"});
    ip({"link", "set", "nvc", "up"});
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(300ms);
        expect_no_negative_rate(server.port());
    }
}
