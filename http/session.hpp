#pragma once

#include "http/access.hpp"
#include "http/connections.hpp"
#include "http/dispatch.hpp"
#include "http/live_settings.hpp"
#include "http/password_checks.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace nimbrel::http {

// One I/O context per thread, with concrete executor types: no strands and no
// type-erased executors on the request path.
using IoExecutor = boost::asio::io_context::executor_type;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;

// What every session of a server shares.
struct SessionShared {
    const Router& router;
    const RunBlocking& run_blocking;  // the server's threads for blocking work
    Connections& connections;
    LiveSettings& settings;                  // access and TLS, taken by each connection at its start
    PasswordChecks* password_checks = nullptr;  // the lane of the bcrypt checks, when a web configuration is given
};

// Serves the connection on `socket`, request after request, on the socket's
// own I/O thread (call it there), with the settings in force at its start
// (over TLS when they have a TLS context).
// Nothing when the server is stopping.
void start_session(TcpSocket socket, SessionShared& shared);

}  // namespace nimbrel::http
