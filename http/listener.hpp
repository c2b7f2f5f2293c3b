#pragma once

#include "http/listen_address.hpp"
#include "http/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace nimbrel::http {

// Accepts connections on the context of its own thread and hands each socket,
// close-on-exec from the first moment, to the I/O contexts in turn, where
// `on_connection` is called with it on that context's thread.
class Listener {
public:
    using OnConnection = std::function<void(TcpSocket)>;

    // Binds and listens at once; throws ListenError when it cannot. An IPv6
    // address is IPv6 only (so that [::] and 0.0.0.0 may both be listened on).
    Listener(boost::asio::io_context& accept_context, const ListenAddress& address,
             std::span<const std::unique_ptr<boost::asio::io_context>> io_contexts, OnConnection on_connection);

    std::uint16_t port() const;
    // As "0.0.0.0:8889" or "[::1]:8889", with the port it got.
    std::string local_address() const;

    void start();
    // No more connections; on the accept context's thread.
    void close();

private:
    void accept();

    using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, IoExecutor>;
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;

    Acceptor acceptor_;
    Timer accept_retry_;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
    std::span<const std::unique_ptr<boost::asio::io_context>> io_contexts_;
    std::size_t next_context_ = 0;
    OnConnection on_connection_;
};

}  // namespace nimbrel::http
