/*
 * Connects one generic socket over either transport: a socket path in the endpoint means the unix
 * socket, an empty one means TCP.
 */
#include "containers/engine/engine_connection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::containers {

namespace net = boost::asio;

net::awaitable<void> connect_to_daemon(EngineSocket& socket, const DockerEndpoint& endpoint) {
    if (endpoint.socket_path.empty()) {
        // The address must be numeric: make_address resolves no names and throws system_error on
        // one.
        const net::ip::tcp::endpoint address(net::ip::make_address(endpoint.tcp_address), endpoint.tcp_port);
        co_await socket.async_connect(address, net::use_awaitable);
        // A request is one small write: no waiting for more.
        socket.set_option(net::ip::tcp::no_delay(true));
        co_return;
    }
    try {
        co_await socket.async_connect(net::local::stream_protocol::endpoint(endpoint.socket_path), net::use_awaitable);
    } catch (const boost::system::system_error& e) {
        // Only a missing path means no Docker here; a refused connection or a denied permission
        // goes on as system_error.
        if (e.code() == boost::system::errc::no_such_file_or_directory)
            throw EngineAbsent("there is no Docker daemon's socket at " + endpoint.socket_path);
        throw;
    }
}

}  // namespace nimbrel::containers
