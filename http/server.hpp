#pragma once

#include "http/settings.hpp"
#include "http/dispatch.hpp"
#include "http/listen_address.hpp"
#include "http/live_settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace nimbrel::http {

struct ServerOptions {
    std::vector<ListenAddress> listen{ListenAddress{}};
    unsigned io_threads = 0;    // 0: one per core the process may run on
    unsigned waiting_threads = 4;  // for the blocking work of routes that wait (child processes)
    bool stop_on_signals = true;   // SIGINT and SIGTERM stop the server gracefully
    std::optional<TlsSettings> tls{};  // none: plain HTTP
    AccessSettings access{};           // who may read; all off by default
    // When set, TLS and access come from it (its files followed), not from `tls` and `access`.
    std::shared_ptr<LiveSettings> live_settings{};
};

// The HTTP/1.1 server: one I/O thread per core (its own context each), a
// thread that accepts connections and hands them to the I/O threads in turn,
// the threads for blocking work, and a graceful stop. Only http/ knows the
// network library: its sockets, the request's reading and writing, TLS and the
// stages that answer on a connection.
class HttpServer {
public:
    // Binds and listens on every address at once; throws ListenError when it
    // cannot, and ConfigError for TLS or access settings that cannot be used.
    HttpServer(const Router& router, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port of the first address (the one picked when it asked for 0).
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
