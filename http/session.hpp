#pragma once

#include "http/access.hpp"
#include "http/connections.hpp"
#include "http/dispatch.hpp"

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
    const AccessPolicy* access = nullptr;     // null: anyone may read, as they ask
    boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
};

// Serves the connection on `socket`, request after request, on the socket's
// own I/O thread (call it there), over TLS when the server has a TLS context.
// Nothing when the server is stopping.
void start_session(TcpSocket socket, SessionShared& shared);

}  // namespace nimbrel::http
