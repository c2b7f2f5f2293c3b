/*
 * Connects to the daemon's unix socket and turns a missing socket file into EngineAbsent, so that
 * callers can tell an absent daemon from other connection errors, which pass through unchanged.
 */
#include "containers/engine_connection.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::containers {

boost::asio::awaitable<void> connect_to_daemon(EngineSocket& socket, const DockerEndpoint& endpoint) {
    try {
        co_await socket.async_connect(boost::asio::local::stream_protocol::endpoint(endpoint.socket_path),
                                      boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::system::errc::no_such_file_or_directory)
            throw EngineAbsent("there is no Docker daemon's socket at " + endpoint.socket_path);
        throw;
    }
}

}  // namespace nimbrel::containers
