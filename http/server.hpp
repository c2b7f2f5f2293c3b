#pragma once

#include "http/access_config.hpp"
#include "http/dispatch.hpp"
#include "http/live_settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nimbrel::http {

struct ServerOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 8889;  // 0 picks a free port
    unsigned io_threads = 0;    // 0: one per core the process may run on
    unsigned waiting_threads = 4;  // for the blocking work of routes that wait (child processes)
    bool stop_on_signals = true;   // SIGINT and SIGTERM stop the server gracefully
    std::optional<TlsConfig> tls{};  // none: plain HTTP
    AccessConfig access{};           // who may read; all off by default
    // When set, TLS and access come from it (its files followed), not from `tls` and `access`.
    std::shared_ptr<LiveSettings> live_settings{};
};

// The HTTP/1.1 server: one I/O thread per core (its own context each), a
// thread that accepts connections and hands them to the I/O threads in turn,
// the threads for blocking work, and a graceful stop. The server's files
// (server, listener, session, connections) are the only ones that know the
// network library.
class HttpServer {
public:
    // Binds and listens at once; throws std::system_error when it cannot, and
    // ConfigError for TLS or access settings that cannot be used.
    HttpServer(const Router& router, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

    // Serves until stop() or a signal: then accepts no more connections, lets
    // requests in progress finish (a bounded wait), and returns.
    void run();

    // Asks run() to return; safe from any thread, also before run().
    void stop();

    struct State;  // defined in the source file, with the connections that use it

private:
    std::unique_ptr<State> state_;
};

}  // namespace nimbrel::http
