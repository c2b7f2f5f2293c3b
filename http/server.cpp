#include "http/server.hpp"

#include "core/log.hpp"
#include "http/gzip.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <malloc.h>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One I/O context per thread, with concrete executor types: no strands and no
// type-erased executors on the request path.
using executor_type = net::io_context::executor_type;
using socket_type = net::basic_stream_socket<tcp, executor_type>;
using acceptor_type = net::basic_socket_acceptor<tcp, executor_type>;
using stream_type = beast::basic_stream<tcp, executor_type>;

namespace {

// Limits on what a client may send.
// Request line and headers: 431 beyond, or 414 when the request line alone is longer.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024;  // a GET's body is read and ignored: 413 beyond
// The whole header of each request must arrive within this time of the
// connection's start or of the previous answer; idle keep-alive connections
// close when it runs out.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// How long a stopping server waits for requests in progress.
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Memory is given back to the system when the connections have halved from a peak of this many.
constexpr std::size_t kTrimAfterConnections = 32;
// While a request waits for its answer, the socket is read in pieces of this
// size to notice a client that leaves.
constexpr std::size_t kWatchReadSize = 512;
// A connection keeps its output buffer between answers up to this size.
constexpr std::size_t kKeptOutputCapacity = 16 * 1024;

// The Date header's value, formatted once a second per thread.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local char text[40];
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {text, length};
}

// The status line and headers of `answer`; the body is written after them as it is.
void format_head(const Answer& answer, unsigned version, bool keep_alive, std::string& out) {
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char number[24];
    auto end = std::to_chars(number, number + sizeof number, answer.status).ptr;
    out.append(number, end);
    out += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
    out.append(reason.data(), reason.size());
    out += "\r\nContent-Type: ";
    out += answer.content_type;
    out += "\r\nContent-Length: ";
    end = std::to_chars(number, number + sizeof number, answer.body.size()).ptr;
    out.append(number, end);
    if (!answer.content_encoding.empty()) {
        out += "\r\nContent-Encoding: ";
        out += answer.content_encoding;
    }
    if (answer.varies_with_encoding) out += "\r\nVary: Accept-Encoding";
    if (!answer.cache_control.empty()) {
        out += "\r\nCache-Control: ";
        out += answer.cache_control;
    }
    if (answer.allow_get) out += "\r\nAllow: GET";
    if (!keep_alive && version != 10) out += "\r\nConnection: close";
    if (keep_alive && version == 10) out += "\r\nConnection: keep-alive";
    out += "\r\nDate: ";
    out += http_date();
    out += "\r\n\r\n";
}

}  // namespace

struct HttpServer::State {
    // Declared before the I/O objects: sessions destroyed with them unregister here.
    std::mutex mutex;
    std::condition_variable changed;
    bool stop_requested = false;
    std::unordered_map<void*, std::function<void()>> sessions;  // session -> its shutdown call
    std::size_t peak_sessions = 0;  // since memory was last given back

    const Router& router;
    ServerOptions options;
    std::vector<std::unique_ptr<net::io_context>> contexts;  // one per I/O thread
    std::size_t next_context = 0;
    // The listener, the signals and the reactor's record of each new socket live
    // on a thread of their own. Those records outlive their connections (the
    // reactor keeps them for reuse), so made among the connections' own memory
    // they would pin it: after a crowd of connections has gone, the memory of the
    // I/O threads can be given back whole.
    net::io_context accept_context{1};
    std::optional<acceptor_type> acceptor;
    tcp protocol = tcp::v4();
    std::optional<net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                            executor_type>> accept_retry;
    std::optional<net::basic_signal_set<executor_type>> signals;
    net::thread_pool waiting_pool;
    RunBlocking run_blocking = [this](std::function<void()> work) { net::post(waiting_pool, std::move(work)); };

    State(const Router& r, ServerOptions o) : router(r), options(std::move(o)), waiting_pool(options.waiting_threads) {
        unsigned count = options.io_threads ? options.io_threads : std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
        acceptor.emplace(accept_context.get_executor());
        accept_retry.emplace(accept_context.get_executor());
    }

    void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(socket_type socket, HttpServer::State& server) : stream_(std::move(socket)), server_(server) {}

    ~Session() {
        bool trim = false;
        {
            std::lock_guard lock(server_.mutex);
            server_.sessions.erase(this);
            server_.changed.notify_all();
            // After a crowd of connections has left, give their memory back to the system.
            if (server_.sessions.size() < server_.peak_sessions / 2) {
                trim = server_.peak_sessions >= kTrimAfterConnections;
                server_.peak_sessions = server_.sessions.size();
            }
        }
        if (trim) ::malloc_trim(0);
    }

    // Returns false when the server is already stopping.
    bool start() {
        {
            std::lock_guard lock(server_.mutex);
            if (server_.stop_requested) return false;
            server_.peak_sessions = std::max(server_.peak_sessions, server_.sessions.size() + 1);
            server_.sessions.emplace(this, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    net::dispatch(self->stream_.get_executor(), [self] { self->shut_down(); });
            });
        }
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
        return true;
    }

private:
    void read_request() {
        if (closing_) return close();
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        waiting_for_request_ = true;
        stream_.expires_after(kHeaderTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        waiting_for_request_ = false;
        if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout)
            return close();
        if (ec) return refuse(ec);

        auto& request = parser_->get();
        keep_alive_ = request.keep_alive();
        version_ = request.version();
        target_ = std::string(request.target());
        const auto accept_encoding = request[http::field::accept_encoding];
        Dispatch d = dispatch(server_.router, request.method_string(), target_, accept_encoding);
        if (!d.route) {
            parser_.reset();
            if (d.answer.status == 400) keep_alive_ = false;  // a malformed target ends the connection
            return send(std::move(d.answer));
        }
        accepts_gzip_ = d.route->compress && accepts_gzip(accept_encoding);
        parser_.reset();
        const Route& route = *d.route;
        if (!route.wait_for_answer) return send(encoded_for(route, call_handler(route, d.param, target_), accepts_gzip_));
        if (auto at_once = call_answer_at_once(route, d.param, target_))
            return send(encoded_for(route, std::move(*at_once), accepts_gzip_));
        wait_for_answer(route, d.param);
    }

    // The route replies when what it waits for is done (off the I/O threads),
    // and the answer comes back to this connection's own thread. Meanwhile the
    // socket is watched, so that a client that leaves is withdrawn at once.
    void wait_for_answer(const Route& route, const std::string& param) {
        stream_.expires_never();
        watch_client();
        Reply reply = [weak = weak_from_this(), executor = stream_.get_executor(), route = &route](Outcome outcome) {
            net::post(executor, [weak, route, outcome = std::move(outcome)] {
                if (auto self = weak.lock())
                    self->on_outcome(
                        encoded_for(*route, answer_of_outcome(*route, outcome, self->target_), self->accepts_gzip_));
            });
        };
        try {
            withdraw_ = route.wait_for_answer(param, std::move(reply), server_.run_blocking);
        } catch (...) {
            Outcome failed = [failure = std::current_exception()]() -> HandlerAnswer { std::rethrow_exception(failure); };
            on_outcome(encoded_for(route, answer_of_outcome(route, failed, target_), accepts_gzip_));
        }
    }

    void watch_client() {
        watching_ = true;
        stream_.socket().async_read_some(buffer_.prepare(kWatchReadSize),
                                         [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                             self->on_watch(ec, n);
                                         });
    }

    void on_watch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        buffer_.commit(n);  // a pipelined request, read with the next one
        if (outcome_) {
            if (ec && ec != net::error::operation_aborted) return close();  // the client left meanwhile
            Answer answer = std::move(*outcome_);
            outcome_.reset();
            return send(std::move(answer));
        }
        if (!ec) {
            if (buffer_.size() < kHeaderLimit) return watch_client();
            kept_while_waiting_ = shared_from_this();  // its bytes are kept, the watch ends
            return;
        }
        // The end of the stream or a reset: nobody is left to answer.
        if (withdraw_) std::exchange(withdraw_, {})();
        close();
    }

    void on_outcome(Answer answer) {
        withdraw_ = {};
        if (watching_) {
            // The watch ends first (its handler sends the answer), as only one read may be pending.
            outcome_ = std::move(answer);
            beast::error_code ignored;
            stream_.socket().cancel(ignored);
            return;
        }
        auto keep = std::move(kept_while_waiting_);
        send(std::move(answer));
    }

    // Answers a request that could not be read, then closes.
    void refuse(beast::error_code ec) {
        keep_alive_ = false;
        version_ = 11;
        if (ec == http::error::header_limit) {
            // The parser takes the request line first: without a target, the line itself ran over.
            if (parser_->get().target().empty()) return send(detail_answer(414, "Request target too long"));
            return send(detail_answer(431, "Request header fields too large"));
        }
        if (ec == http::error::body_limit) return send(detail_answer(413, "Request body too large"));
        if (ec == http::error::partial_message) return close();  // the client went away mid-request
        if (&ec.category() == &make_error_code(http::error::bad_target).category())
            return send(detail_answer(400, "Bad request"));
        close();  // the connection failed (reset and the like): nobody to answer
    }

    void send(Answer answer) {
        keep_after_write_ = keep_alive_ && !closing_;
        format_head(answer, version_, keep_after_write_, out_);
        body_ = std::move(answer.body);  // written from where the handler made it: no copy
        stream_.expires_after(kWriteTimeout);
        const std::array buffers{net::const_buffer(out_.data(), out_.size()),
                                 net::const_buffer(body_.data(), body_.size())};
        net::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_write(ec);
        });
    }

    void on_write(beast::error_code ec) {
        std::string().swap(body_);  // an idle connection holds no answer
        if (out_.capacity() > kKeptOutputCapacity) std::string().swap(out_);
        if (ec || !keep_after_write_) return close();
        read_request();
    }

    // The server is stopping: an idle connection closes now, a busy one after its answer.
    void shut_down() {
        closing_ = true;
        if (waiting_for_request_ && buffer_.size() == 0) {
            beast::error_code ignored;
            stream_.socket().cancel(ignored);
        }
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    stream_type stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string out_;   // the head of the answer being written
    std::string body_;  // its body
    HttpServer::State& server_;
    std::string target_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool keep_after_write_ = false;
    bool accepts_gzip_ = false;  // the request's Accept-Encoding takes gzip, for a compressing route
    bool waiting_for_request_ = false;
    bool closing_ = false;
    // While a waiting route has not replied: what withdraws the request, whether
    // the socket is being watched, the answer that came during the watch, and
    // this session itself once a pipelining client has filled the watch's buffer.
    Withdraw withdraw_;
    bool watching_ = false;
    std::optional<Answer> outcome_;
    std::shared_ptr<Session> kept_while_waiting_;
};

}  // namespace

void HttpServer::State::accept() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (!acceptor->is_open()) return;
        int fd = -1;
        if (!ec) {
            // accept4 instead of the acceptor's own accept, which gives a descriptor
            // that child processes inherit: close-on-exec from the first moment, as
            // a handler on the waiting pool may be starting a child right now.
            fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                    return accept();
                ec = beast::error_code(errno, boost::system::system_category());
            }
        }
        // Connections are spread over the I/O contexts in turn.
        socket_type socket(*contexts[next_context++ % contexts.size()]);
        if (!ec) {
            socket.assign(protocol, fd, ec);
            if (ec) ::close(fd);
        }
        if (ec) {
            // Out of descriptors and the like: report it, wait a little, accept again.
            logger().error("Error accepting a connection: {}", ec.message());
            accept_retry->expires_after(kAcceptRetryDelay);
            accept_retry->async_wait([this](beast::error_code) {
                if (acceptor->is_open()) accept();
            });
            return;
        }
        // The session is made on its own I/O thread, from that thread's memory.
        net::post(socket.get_executor(), [this, socket = std::move(socket)]() mutable {
            std::make_shared<Session>(std::move(socket), *this)->start();
        });
        accept();
    });
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, std::move(options))) {
    auto& s = *state_;
    beast::error_code ec;
    auto check = [&ec](const char* step) {
        if (ec) throw std::system_error(ec.value(), std::generic_category(), step);
    };
    auto address = net::ip::make_address(s.options.address, ec);
    check("address");
    tcp::endpoint endpoint(address, s.options.port);
    // Close-on-exec from its creation (the acceptor's own open is not), so that
    // no child process inherits the listening socket.
    s.protocol = endpoint.protocol();
    int listener = ::socket(s.protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    s.acceptor->assign(s.protocol, listener, ec);
    if (ec) ::close(listener);
    check("socket");
    s.acceptor->native_non_blocking(true, ec);
    check("socket");
    s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    check("setsockopt");
    s.acceptor->bind(endpoint, ec);
    check("bind");
    s.acceptor->listen(net::socket_base::max_listen_connections, ec);
    check("listen");
    if (s.options.stop_on_signals) {
        s.signals.emplace(s.accept_context.get_executor(), SIGINT, SIGTERM);
        s.signals->async_wait([this](beast::error_code ec, int) {
            if (!ec) stop();
        });
    }
}

HttpServer::~HttpServer() {
    state_->waiting_pool.stop();
    state_->waiting_pool.join();
}

std::uint16_t HttpServer::port() const {
    return state_->acceptor->local_endpoint().port();
}

void HttpServer::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = true;
    state_->changed.notify_all();
}

void HttpServer::run() {
    auto& s = *state_;
    logger().info("Listening on http://{}:{}", s.options.address, port());
    s.accept();
    // Keeps the I/O threads running while answers are still being made on the
    // waiting pool, after the acceptor and idle connections are gone.
    std::vector<net::executor_work_guard<executor_type>> work;
    std::vector<std::thread> threads;
    for (auto& context : s.contexts) {
        work.push_back(net::make_work_guard(*context));
        threads.emplace_back([&context] { context->run(); });
    }
    auto accept_work = net::make_work_guard(s.accept_context);
    std::thread accept_thread([&s] { s.accept_context.run(); });

    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.stop_requested; });
    logger().info("Shutting down");
    net::post(s.accept_context, [&s] {
        beast::error_code ignored;
        s.acceptor->close(ignored);
        s.accept_retry->cancel();
        if (s.signals) s.signals->cancel(ignored);
    });
    // Called without the lock: a shutdown call can hold a session's last
    // reference, and the session's destructor takes the lock. (No session is
    // added meanwhile: start() refuses once stop is requested.)
    std::vector<std::function<void()>> shut_downs;
    for (auto& [session, shut_down] : s.sessions) shut_downs.push_back(shut_down);
    lock.unlock();
    for (auto& shut_down : shut_downs) shut_down();
    shut_downs.clear();
    lock.lock();
    s.changed.wait_for(lock, kShutdownGrace, [&] { return s.sessions.empty(); });
    lock.unlock();

    s.accept_context.stop();
    accept_thread.join();
    for (auto& context : s.contexts) context->stop();
    for (auto& thread : threads) thread.join();
}
