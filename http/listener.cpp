#include "http/listener.hpp"

#include "core/log.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nimbrel::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(net::io_context& accept_context, const ListenAddress& address,
                   std::span<const std::unique_ptr<net::io_context>> io_contexts, OnConnection on_connection)
    : acceptor_(accept_context.get_executor()),
      accept_retry_(accept_context.get_executor()),
      io_contexts_(io_contexts),
      on_connection_(std::move(on_connection)) {
    const bool every_address = address.address.empty();
    boost::system::error_code ec;
    net::ip::address ip = every_address ? net::ip::address(net::ip::address_v6::any())
                                        : net::ip::make_address(address.address, ec);
    auto shown = [&] {
        return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(address.port)
                          : ip.to_string() + ":" + std::to_string(address.port);
    };
    if (ec) throw ListenError(std::make_error_code(std::errc::invalid_argument), address.address);
    auto check = [&] {
        if (ec) throw ListenError(std::error_code(ec.value(), std::generic_category()), shown());
    };
    // Close-on-exec from its creation (the acceptor's own open is not), so that
    // no child process inherits the listening socket.
    int listener = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0 && every_address && (errno == EAFNOSUPPORT || errno == EPERM || errno == EACCES)) {
        // No IPv6 here (a kernel without it, a unit's RestrictAddressFamilies): every IPv4 address.
        ip = net::ip::address_v4::any();
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    }
    if (listener < 0) throw ListenError(std::error_code(errno, std::generic_category()), shown());
    tcp::endpoint endpoint(ip, address.port);
    protocol_ = endpoint.protocol();
    acceptor_.assign(protocol_, listener, ec);
    if (ec) ::close(listener);
    check();
    acceptor_.native_non_blocking(true, ec);
    check();
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    check();
    if (ip.is_v6()) {
        acceptor_.set_option(net::ip::v6_only(!every_address), ec);
        check();
    }
    acceptor_.bind(endpoint, ec);
    check();
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    check();
}

std::uint16_t Listener::port() const {
    return acceptor_.local_endpoint().port();
}

std::string Listener::local_address() const {
    const auto endpoint = acceptor_.local_endpoint();
    const auto ip = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    return ip.is_v6() ? "[" + ip.to_string() + "]:" + port : ip.to_string() + ":" + port;
}

void Listener::start() {
    accept();
}

void Listener::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
}

void Listener::accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
        if (!acceptor_.is_open()) return;
        int fd = -1;
        if (!ec) {
            // accept4 instead of the acceptor's own accept, which gives a descriptor
            // that child processes inherit: close-on-exec from the first moment, as
            // a handler on the waiting pool may be starting a child right now.
            fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                    return accept();
                ec = boost::system::error_code(errno, boost::system::system_category());
            }
        }
        // Connections are spread over the I/O contexts in turn.
        TcpSocket socket(*io_contexts_[next_context_++ % io_contexts_.size()]);
        if (!ec) {
            socket.assign(protocol_, fd, ec);
            if (ec) ::close(fd);
            // An answer's last segment goes out at once: with Nagle's algorithm it waited for
            // the client's delayed ACK (some milliseconds when the client is slow to ask again).
            boost::system::error_code ignored;
            if (!ec) socket.set_option(tcp::no_delay(true), ignored);
        }
        if (ec) {
            // Out of descriptors and the like: report it, wait a little, accept again.
            core::logger().error("Error accepting a connection: {}", ec.message());
            accept_retry_.expires_after(kAcceptRetryDelay);
            accept_retry_.async_wait([this](boost::system::error_code) {
                if (acceptor_.is_open()) accept();
            });
            return;
        }
        // The connection's session is made on its own I/O thread, from that thread's memory.
        net::post(socket.get_executor(),
                  [this, socket = std::move(socket)]() mutable { on_connection_(std::move(socket)); });
        accept();
    });
}

}  // namespace nimbrel::http
