#pragma once

#include "containers/engine/docker_endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

namespace nimbrel::containers {

// A connection to the Docker daemon's API, for its requests and its event
// stream alike: a unix socket or a TCP connection, whichever the endpoint is.
using EngineSocket = boost::asio::generic::stream_protocol::socket;

// Opens `socket` to the daemon at `endpoint`: the one place that knows how
// the daemon is reached. Throws EngineAbsent when there is no socket at the
// address, boost::system::system_error for any other failure.
boost::asio::awaitable<void> connect_to_daemon(EngineSocket& socket, const DockerEndpoint& endpoint);

}  // namespace nimbrel::containers
