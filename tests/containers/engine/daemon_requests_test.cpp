// What the service asks a real Docker daemon of the test's own, counted by a
// relay on a unix socket between them: the event stream before the first list,
// one list per collection, an inspection of a container only when it first
// shows or an event says it changed; a container in a restart loop and one
// whose health check fails each right in the next scrape, without an
// inspection storm and with no thread left behind.
#include "containers/engine/figures_source.hpp"
#include "tests/support/fake_docker.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/private_dockerd.hpp"
#include "tests/support/scrape.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

int unix_socket_at(const std::string& path, bool listen) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    auto* a = reinterpret_cast<sockaddr*>(&address);
    const bool ok = listen ? ::bind(fd, a, sizeof address) == 0 && ::listen(fd, 64) == 0
                           : ::connect(fd, a, sizeof address) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Passes every connection on to the daemon's socket, byte for byte, and
// counts the requests by their target. The service asks one request per
// connection (the event stream's being the long one), so each connection's
// first line is its request.
class CountingRelay {
public:
    explicit CountingRelay(const std::string& daemon_socket) : daemon_socket_(daemon_socket) {
        std::string pattern = (std::filesystem::temp_directory_path() / "relay-XXXXXX").string();
        if (::mkdtemp(pattern.data())) dir_ = pattern;
        socket_path_ = dir_ + "/docker.sock";
        listener_ = unix_socket_at(socket_path_, true);
        if (listener_ >= 0) acceptor_ = std::thread([this] { accept_all(); });
    }
    ~CountingRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : relays_) t.join();
        ::close(listener_);
        std::filesystem::remove_all(dir_);
    }
    bool listening() const { return listener_ >= 0; }
    const std::string& socket_path() const { return socket_path_; }

    // Requests so far whose target is `target`, or begins with it when `prefix`.
    std::size_t requests(const std::string& target, bool prefix = false) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [t, n] : targets_)
            if (prefix ? t.starts_with(target) : t == target) count += n;
        return count;
    }
    // Where the first request whose target is `target` (or begins with it) came
    // among all, counted from 0; the number of requests when none came.
    std::size_t order(const std::string& target, bool prefix = false) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < arrivals_.size(); ++i)
            if (prefix ? arrivals_[i].starts_with(target) : arrivals_[i] == target) return i;
        return arrivals_.size();
    }
    // Its own threads now running: one per connection open.
    long threads() const { return live_.load(); }
    std::map<std::string, std::size_t> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    std::size_t all_requests() const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& entry : targets_) count += entry.second;
        return count;
    }

private:
    void accept_all() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::lock_guard lock(mutex_);
            ++live_;
            relays_.emplace_back([this, client] {
                relay(client);
                --live_;
            });
        }
    }

    void relay(int client) {
        const int daemon = unix_socket_at(daemon_socket_, false);
        std::string head;
        bool counted = false;
        pollfd fds[2] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}};
        char buffer[65536];
        while (daemon >= 0 && !stopping_) {
            if (::poll(fds, 2, 100) < 0) break;
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                if (side == 0 && !counted) {
                    head.append(buffer, static_cast<std::size_t>(n));
                    if (auto end = head.find("\r\n"); end != std::string::npos) {
                        std::istringstream line(head.substr(0, end));
                        std::string method, target;
                        line >> method >> target;
                        std::lock_guard lock(mutex_);
                        ++targets_[target];
                        arrivals_.push_back(target);
                        counted = true;
                    }
                }
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t m = ::send(fds[1 - side].fd, buffer + sent, static_cast<std::size_t>(n - sent),
                                             MSG_NOSIGNAL);
                    if (m <= 0) {
                        ended = true;
                        break;
                    }
                    sent += m;
                }
            }
            if (ended) break;
        }
        ::close(client);
        if (daemon >= 0) ::close(daemon);
    }

    std::string daemon_socket_, dir_, socket_path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<long> live_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> targets_;
    std::vector<std::string> arrivals_;  // the targets in the order they came
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

TEST(daemon_requests, only_changed_containers_are_inspected_and_a_restart_loop_and_failing_health_are_right) {
    PrivateDockerd daemon;
    ASSERT_EQ(daemon.failure(), "");
    const std::string& image = PrivateDockerd::kImage;
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> command = {"run", "-d", "--network", "none"};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = daemon.docker(command);
        EXPECT_EQ(result.status, 0) << result.err;
        return first_line(result.out);
    };
    const std::string quiet_a = run({"--name", "quiet-a", image, "sleep", "100000"});
    const std::string quiet_b = run({"--name", "quiet-b", image, "sleep", "100000"});
    // Made and never started: no event of its own will come.
    const std::string stopped = first_line(daemon.docker({"create", "--name", "stopped", image, "sleep", "1"}).out);
    CountingRelay relay(daemon.socket_path());
    ASSERT_TRUE(relay.listening());

    FakeClocks clocks;
    Sources sources = proc_fixture("normal");
    sources.state_dir = fixture_path("arraymgr/realistic");
    sources.docker_api = {relay.socket_path(), {}};
    sources.docker_api_clock = clocks.clocks().monotonic;
    TestServer server(make_routes(sources));
    std::size_t scrapes = 0;
    auto scrape = [&] {
        clocks.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kContainerFiguresReuse));
        ++scrapes;
        return read_scrape(http_get(server.port(), "/metrics").body);
    };
    auto inspections = [&](const std::string& id) { return relay.requests("/containers/" + id + "/json"); };

    const Scrape first = scrape();
    ASSERT_EQ(first.at("nimbrel_source_up{source=\"docker\"}"), 1);
    // The stream opened before the first list: what that collection inspected is watched
    // from before, so the next one asks nothing again.
    ASSERT_EQ(relay.requests("/events", true), 1u);
    EXPECT_LT(relay.order("/events", true), relay.order("/containers/json?all=true"));
    for (const auto& id : {quiet_a, quiet_b, stopped}) EXPECT_EQ(inspections(id), 1u) << id;
    scrape();
    std::map<std::string, std::size_t> watched;
    for (const auto& id : {quiet_a, quiet_b, stopped}) {
        watched[id] = inspections(id);
        EXPECT_EQ(watched[id], 1u) << id << ": inspected again though nothing changed it";
    }
    // The service's threads: this process's, less the relay's.
    auto service_threads = [&] {
        long count = 0;
        for (int i = 0; i < 20; ++i) {
            count = status_field("Threads") - relay.threads();
            std::this_thread::sleep_for(100ms);
            if (status_field("Threads") - relay.threads() == count) break;
        }
        return count;
    };
    const long threads = service_threads();

    // A container that ends at once under --restart always: the daemon restarts it
    // after 0.1, 0.2, 0.4 s... (dozens of events in a few seconds). One whose health
    // check fails: unhealthy after its first failure.
    std::size_t scrapes_since_loop = 0;
    const std::string loop = run({"--name", "loop", "--restart", "always", image, "sh", "-c", "exit 3"});
    const std::string sick = run({"--name", "sick", "--health-cmd", "false", "--health-interval", "1s",
                                  "--health-retries", "1", image, "sleep", "100000"});
    // Its check has not failed yet: inspected here as starting, again when its health event comes.
    const Scrape sick_starts = scrape();
    EXPECT_EQ(sick_starts.at("nimbrel_container_health{name=\"sick\",id=\"" + sick.substr(0, 12) +
                             "\",health=\"starting\"}"),
              1);
    ++scrapes_since_loop;
    const std::string loop_labels = "{name=\"loop\",id=\"" + loop.substr(0, 12) + "\"}";
    const std::string sick_labels = "{name=\"sick\",id=\"" + sick.substr(0, 12) + "\"}";
    auto restarts = [&] {
        return std::stod(first_line(daemon.docker({"inspect", "--format", "{{.RestartCount}}", "loop"}).out));
    };
    // Scrapes while the loop goes round, each with what the daemon said just before and after it.
    std::size_t compared = 0;
    bool sick_seen = false;
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(400ms);
        const double before = restarts();
        std::this_thread::sleep_for(150ms);  // its event on the way meanwhile
        if (restarts() != before) continue;
        const Scrape now = scrape();
        ++scrapes_since_loop;
        const double after = restarts();
        ASSERT_TRUE(now.has("nimbrel_container_restarts_total" + loop_labels)) << "scrape " << i;
        const double ours = now.at("nimbrel_container_restarts_total" + loop_labels);
        // Events reach the service a moment after the daemon counts the restart.
        if (before == after) {
            EXPECT_EQ(ours, before) << "scrape " << i;
            ++compared;
        }
        const std::string unhealthy = "nimbrel_container_health{name=\"sick\",id=\"" + sick.substr(0, 12) +
                                      "\",health=\"unhealthy\"}";
        sick_seen |= now.has(unhealthy) && now.at(unhealthy) == 1;
    }
    std::cout << "loop restarted " << restarts() << " times over " << scrapes_since_loop << " scrapes; "
              << inspections(loop) << " inspections of it, " << inspections(sick) << " of sick; "
              << relay.all_requests() << " requests in all\n";
    EXPECT_GE(compared, 3u) << "the loop's restart count moved during nearly every scrape";
    EXPECT_GE(restarts(), 3);
    EXPECT_TRUE(sick_seen) << "the failing health check did not show as unhealthy";
    // The daemon's own word for it, at the last scrape.
    std::this_thread::sleep_for(300ms);
    const Scrape last = scrape();
    ++scrapes_since_loop;
    EXPECT_EQ(first_line(daemon.docker({"inspect", "--format", "{{.State.Health.Status}}", "sick"}).out), "unhealthy");
    EXPECT_EQ(last.at("nimbrel_container_health{name=\"sick\",id=\"" + sick.substr(0, 12) + "\",health=\"unhealthy\"}"),
              1);
    EXPECT_EQ(last.at("nimbrel_container_state" + sick_labels.substr(0, sick_labels.size() - 1) +
                      ",state=\"running\"}"),
              1);

    // However many events, at most one inspection of a changed container per collection;
    // none again of those that did not change; one list per collection, one stream.
    EXPECT_LE(inspections(loop), scrapes_since_loop);
    EXPECT_LE(inspections(sick), scrapes_since_loop);
    EXPECT_GE(inspections(sick), 2u);  // starting, then unhealthy
    for (const auto& id : {quiet_a, quiet_b, stopped}) EXPECT_EQ(inspections(id), watched[id]) << id;
    EXPECT_EQ(relay.requests("/containers/json?all=true"), scrapes);
    EXPECT_EQ(relay.requests("/events", true), 1u);
    EXPECT_EQ(relay.requests("/containers/", true) - relay.requests("/containers/json?all=true") -
                  inspections(loop) - inspections(sick) - watched[quiet_a] - watched[quiet_b] - watched[stopped],
              0u)
        << "no stats asked: the figures come from the cgroups";
    for (const auto& [target, count] : relay.targets()) std::cout << "  " << count << " " << target << "\n";
    EXPECT_EQ(service_threads(), threads);
}
