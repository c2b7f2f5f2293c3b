#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/floors.hpp"

// A stand-in for the Docker daemon's API on a unix socket of the test's own,
// for the faults a real daemon will not produce. It answers two containers,
// web and db, and the daemon's info, unless its fault says otherwise for the
// requests whose path begins with `fault_path`; and backup, which has ended.
class FakeEngine {
public:
    enum class Fault {
        none,
        hang,          // reads the request and never answers
        garbage,       // answers bytes that are not HTTP
        server_error,  // 500 with the daemon's {"message": ...}
        cut_body,      // a Content-Length of 1000 and half of it, then closes
        flood,         // a 64 MiB body
    };

    explicit FakeEngine(Fault fault = Fault::none, std::string fault_path = "/containers/json?all=true");
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    const std::string& socket_path() const { return socket_path_; }

    // Requests whose path begins with `prefix`, so far.
    std::size_t requests(const std::string& prefix) const;
    // Connections the client has not closed yet.
    std::size_t open_connections() const { return open_connections_.load(); }

    // The fault of the requests from now on.
    void set_fault(Fault fault, const std::string& fault_path);

    // Answers `body` with `status` to GET `path` from now on, in place of its own answer.
    void set_answer(const std::string& path, const std::string& body, int status = 200);
    // The inspection of a container, as its own answers are made.
    static std::string inspection(const std::string& state, const std::string& health, int restarts, bool oom,
                                  int exit_code, const std::string& started = "2026-12-16T09:00:00Z");

    // GET /events is answered with a chunked stream that stays open. These write
    // to every stream open now: an event of the container (its JSON and a line's end),
    // or any bytes as one chunk, or end them (closing the connection).
    static std::string event(const std::string& type, const std::string& action, const std::string& id);
    void send_event(const std::string& line);
    void send_chunk(const std::string& bytes);
    void close_event_streams();
    // Streams open now.
    std::size_t event_streams() const;

    // The container ids it lists.
    static constexpr const char* kWebId = "4f2a9c1e07b3d2e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2e3f4a5b6c7d8e9";
    static constexpr const char* kDbId = "9b8e7d6c5a41f0e1d2c3b4a5968778695a4b3c2d1e0f9e8d7c6b5a4938271605";
    static constexpr const char* kBackupId = "c0ffee00d15ea5e5b0a710ad0000000000000000000000000000000000000003";

private:
    void serve(int fd);
    std::string answer_for(const std::string& path) const;

    Fault fault_;
    std::string fault_path_;
    std::string dir_, socket_path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<int> streams_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
