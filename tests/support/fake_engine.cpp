/*
 * Stands in for the Docker engine on a Unix socket in a temporary directory, answering with fixed
 * containers, stats and info. One thread accepts connections and gives each its own serve()
 * thread, which reads a single request, records its path, then answers it, streams events or
 * misbehaves as the chosen fault says. The mutex guards the recorded paths, the fault, the
 * replaced answers and the open event streams, since test and serving threads both touch them.
 * Waits are cut into 50 ms polls so that destruction can stop the threads.
 */
#include "tests/support/fake_engine.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/floors.hpp"

namespace {

// Two running containers and one that has ended.
const char* kList = R"([{"Id":"%web%","Names":["/web"],"Image":"nginx:1.25","State":"running"},)"
                    R"({"Id":"%db%","Names":["/db"],"Image":"postgres:16","State":"running"},)"
                    R"({"Id":"%backup%","Names":["/backup"],"Image":"restic/restic","State":"exited"}])";

// The inspections: web's health check passes, db has none and was restarted
// twice, backup ended with code 3.
std::string inspect_of(const std::string& status, const std::string& health, int restarts, bool oom, int exit_code,
                       const std::string& started) {
    // An empty health leaves the Health object out altogether, as for a container without a health
    // check.
    return R"({"Id":"x","RestartCount":)" + std::to_string(restarts) +
           R"(,"Config":{"Image":"ignored"},"State":{"Status":")" + status + R"(","OOMKilled":)" +
           (oom ? "true" : "false") + R"(,"ExitCode":)" + std::to_string(exit_code) + R"(,"StartedAt":")" + started +
           R"(")" +
           (health.empty() ? "" : R"(,"Health":{"Status":")" + health + R"(","FailingStreak":0})") + "}}";
}

// The numbers add up to known figures: 1000 + 200 bytes received and 600 + 48 sent make web's
// 1.2kB / 648B. Usage less the inactive file cache, 11534336 - 524288, is exactly 10.5 MiB. The
// Total entry repeats Read plus Write, so adding up the whole list would count the traffic twice.
// The inactive figure appears under both names, those of cgroup v1 and v2.
std::string stats_of(unsigned long long cpu_ns, unsigned long long usage, unsigned long long inactive) {
    return R"({"read":"2026-12-16T10:00:00Z","pids_stats":{"current":3},)"
           R"("networks":{"eth0":{"rx_bytes":1000,"tx_bytes":600},"eth1":{"rx_bytes":200,"tx_bytes":48}},)"
           R"("blkio_stats":{"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"Read","value":4096},)"
           R"({"major":8,"minor":0,"op":"Write","value":8192},{"major":8,"minor":0,"op":"Total","value":12288}]},)"
           R"("cpu_stats":{"cpu_usage":{"total_usage":)" +
           std::to_string(cpu_ns) + R"(}},"memory_stats":{"usage":)" + std::to_string(usage) +
           R"(,"limit":2087354368,"stats":{"total_inactive_file":)" + std::to_string(inactive) +
           R"(,"inactive_file":)" + std::to_string(inactive) + "}}}";
}

const char* kInfo =
    R"({"Containers":3,"ContainersRunning":2,"ContainersPaused":0,"ContainersStopped":1,"Images":14,)"
    R"("Driver":"overlay2","ServerVersion":"24.0.7"})";

std::string replace(std::string text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that contains the searched text
    // is not replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has gone
// into an error return; a SIGPIPE would kill the test program.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

FakeEngine::FakeEngine(Fault fault, std::string fault_path) : fault_(fault), fault_path_(std::move(fault_path)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-engine-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    socket_path_ = dir_ + "/docker.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves the last byte of the zeroed address as the terminator.
    socket_path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
        throw std::runtime_error("cannot listen on " + socket_path_);
    // Started only once the socket listens, so a client can connect as soon as the constructor
    // returns.
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted before the serving thread exists, so that its decrement at the end can never
            // come first.
            ++open_connections_;
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

FakeEngine::~FakeEngine() {
    // The order matters: once the acceptor has ended no thread can be added, so the list can be
    // walked without the lock. The listener is closed last, when nobody polls it.
    stopping_ = true;
    acceptor_.join();
    for (auto& thread : threads_) thread.join();
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Counts by the start of the path, query included, so "/containers/" takes in the list, the
// inspections and the stats. Requests that met a fault count too.
std::size_t FakeEngine::requests(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& path : paths_)
        if (path.starts_with(prefix)) ++count;
    return count;
}

std::string FakeEngine::inspection(const std::string& state, const std::string& health, int restarts, bool oom,
                                   int exit_code, const std::string& started) {
    return inspect_of(state, health, restarts, oom, exit_code, started);
}

// Applies to requests whose head is read from now on; a connection already being answered keeps
// the fault it copied.
void FakeEngine::set_fault(Fault fault, const std::string& fault_path) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    fault_path_ = fault_path;
}

// The path must match in full, query string included. Such an answer wins over the built-in one,
// but a fault on the path or an event stream comes before it.
void FakeEngine::set_answer(const std::string& path, const std::string& body, int status) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, body};
}

// Gives the action and id twice, in the flat status and id fields and in Action and Actor, so a
// reader of either form finds them.
std::string FakeEngine::event(const std::string& type, const std::string& action, const std::string& id) {
    return R"({"status":")" + action + R"(","id":")" + id + R"(","Type":")" + type + R"(","Action":")" + action +
           R"(","Actor":{"ID":")" + id + R"(","Attributes":{"name":"x"}},"scope":"local","time":1797411600})";
}

void FakeEngine::send_event(const std::string& line) { send_chunk(line + "\n"); }

// Frames the bytes as one HTTP chunk with its length in hex: 26 bytes go out after "1a". Empty
// bytes would make the zero-length chunk that ends the body. Sending raw pieces lets a test split
// one event over several chunks or put several into one.
void FakeEngine::send_chunk(const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::lock_guard lock(mutex_);
    for (int fd : streams_) send_all(fd, size + bytes + "\r\n");
}

void FakeEngine::close_event_streams() {
    std::lock_guard lock(mutex_);
    // Only shuts the sockets down: the serving threads still own the descriptors, see the end of
    // the stream in their poll and close them.
    for (int fd : streams_) ::shutdown(fd, SHUT_RDWR);
    streams_.clear();
}

std::size_t FakeEngine::event_streams() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

std::string FakeEngine::answer_for(const std::string& path) const {
    {
        // The lock covers just the replaced answers; what follows is built from constants.
        std::lock_guard lock(mutex_);
        if (auto kept = answers_.find(path); kept != answers_.end())
            return http_answer(kept->second.first, kept->second.second);
    }
    if (path == "/containers/json?all=true")
        return http_answer(200,
                           replace(replace(replace(kList, "%web%", kWebId), "%db%", kDbId), "%backup%", kBackupId));
    if (path == std::string("/containers/") + kWebId + "/json")
        return http_answer(200, inspect_of("running", "healthy", 0, false, 0, "2026-12-16T09:00:00.5Z"));
    // The start time carries an offset: 09:30 at +01:00 is 08:30 UTC, earlier than web's 09:00
    // although it reads later.
    if (path == std::string("/containers/") + kDbId + "/json")
        return http_answer(200, inspect_of("running", "", 2, false, 0, "2026-12-16T09:30:00+01:00"));
    if (path == std::string("/containers/") + kBackupId + "/json")
        return http_answer(200, inspect_of("exited", "", 0, true, 3, "2026-12-16T03:00:00.123456789Z"));
    // Matches by prefix because a query string may follow; the list above is matched with its
    // query.
    if (path.starts_with(std::string("/containers/") + kWebId + "/stats"))
        return http_answer(200, stats_of(2'500'000'000ULL, 11'534'336, 524'288));
    if (path.starts_with(std::string("/containers/") + kDbId + "/stats"))
        return http_answer(200, stats_of(40'000'000'000ULL, 225'443'840, 0));
    if (path == "/info") return http_answer(200, kInfo);
    return http_answer(404, R"({"message":"page not found"})");
}

void FakeEngine::serve(int fd) {
    // The request's head; GETs have no body.
    std::string request;
    char buf[4096];
    // The head may arrive in pieces, so reading goes on to the blank line, the client's close or
    // the shutdown.
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    // For "GET /info HTTP/1.1" the spaces are at 3 and 9, so 5 characters from position 4 give
    // "/info". A client that closes without sending anything is recorded with an empty path.
    const std::string path =
        first_space == std::string::npos ? "" : request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        fault = fault_;
        // An empty fault path is a prefix of any path, so the fault then hits all requests.
        if (fault_ == Fault::none || !path.starts_with(fault_path_)) fault = Fault::none;
    }
    const bool faulty = fault != Fault::none;
    if (!faulty && path.starts_with("/events?")) {
        // Headers and registration share one lock, so send_chunk cannot slip an event in before
        // the headers, and a stream that event_streams() counts has had them sent.
        std::lock_guard lock(mutex_);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
        streams_.push_back(fd);
    } else if (!faulty) {
        send_all(fd, answer_for(path));
    } else if (fault == Fault::garbage) {
        send_all(fd, "\x16\x03\x01 this is no HTTP at all\r\n\r\n");
    } else if (fault == Fault::server_error) {
        send_all(fd, http_answer(500, R"({"message":"something broke inside the daemon"})"));
    } else if (fault == Fault::cut_body) {
        // Promises 1000 bytes and delivers 500.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n" +
                         std::string(500, '['));
        ::shutdown(fd, SHUT_WR);  // the end of the stream, half way through the body
    } else if (fault == Fault::flood) {
        const std::size_t size = 64 * 1024 * 1024;
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                         "\r\n\r\n");
        const std::string chunk(64 * 1024, ' ');
        // Offers 64 MiB in 64 KiB pieces and stops as soon as the client hangs up, which is why it
        // looks at the result of send itself.
        for (std::size_t sent = 0; sent < size && !stopping_; sent += chunk.size()) {
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        }
    }
    // Hold the connection until the client closes it (a hang holds it until then
    // too), so that open_connections() tells what the client left open.
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    {
        std::lock_guard lock(mutex_);
        // Taken off the list before the close: the kernel may give the same number to the next
        // connection, and an event would then go to the wrong client. After close_event_streams()
        // there is nothing left to erase.
        std::erase(streams_, fd);
    }
    ::close(fd);
    --open_connections_;
}
