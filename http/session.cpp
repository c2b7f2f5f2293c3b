#include "http/session.hpp"

#include "core/log.hpp"
#include "http/gzip.hpp"
#include "http/response_head.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace nimbrel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
using tcp = net::ip::tcp;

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
// While a request waits for its answer, the socket is read in pieces of this
// size to notice a client that leaves.
constexpr std::size_t kWatchReadSize = 512;
// A connection keeps its output buffer between answers up to this size.
constexpr std::size_t kKeptOutputCapacity = 16 * 1024;

// A session as its replies reach it.
class AnswerSink {
public:
    // The request's answer, given on the connection's own thread.
    virtual void take(Result result) = 0;

protected:
    ~AnswerSink() = default;
};

// A session's replies: given at once on its own thread (within its handler),
// posted to that thread from any other. The session is looked up there, so no
// other thread ever holds it.
class SessionReplies final : public ReplyTarget {
public:
    SessionReplies(IoExecutor executor, std::weak_ptr<AnswerSink> sink) : executor_(executor), sink_(std::move(sink)) {}

    void give(Result result) override {
        if (executor_.running_in_this_thread()) return take(sink_, std::move(result));
        net::post(executor_, [sink = sink_, result = std::move(result)]() mutable { take(sink, std::move(result)); });
    }

    // `make` runs only for a session that is still there.
    void give(std::function<Result()> make) override {
        if (executor_.running_in_this_thread()) return take(sink_, make);
        net::post(executor_, [sink = sink_, make = std::move(make)] { take(sink, make); });
    }

private:
    static void take(const std::weak_ptr<AnswerSink>& sink, Result result) {
        if (auto session = sink.lock()) session->take(std::move(result));
    }
    static void take(const std::weak_ptr<AnswerSink>& sink, const std::function<Result()>& make) {
        if (auto session = sink.lock()) session->take(result_of(make));
    }

    const IoExecutor executor_;
    const std::weak_ptr<AnswerSink> sink_;
};

// Reads a request, hands it to its route, writes the answer, reads the next:
// the connection's whole life, on its own I/O thread. `Stream` is the
// connection's stream (plain TCP here); its lowest layer is a beast::basic_stream.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>>, public AnswerSink {
public:
    Session(Stream stream, SessionShared& shared, std::shared_ptr<const WebSettings> settings)
        : stream_(std::move(stream)), shared_(shared), settings_(std::move(settings)), access_(settings_->access.get()) {}

    ~Session() { shared_.connections.remove(this); }

    void start() {
        const bool added = shared_.connections.add(this, [weak = this->weak_from_this()] {
            if (auto self = weak.lock()) net::dispatch(self->stream_.get_executor(), [self] { self->shut_down(); });
        });
        if (!added) return;  // the server is stopping
        replies_ = std::make_shared<SessionReplies>(stream_.get_executor(), this->weak_from_this());
        if constexpr (kTls) {
            // The handshake and the first request's header share one deadline.
            beast::get_lowest_layer(stream_).expires_after(kHeaderTimeout);
            deadline_set_ = true;
            waiting_for_request_ = true;
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        self->waiting_for_request_ = false;
                                        if (ec) return self->close();
                                        self->read_request();
                                    });
        } else {
            read_request();
        }
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::basic_stream<tcp, IoExecutor>>;

    auto& socket() { return beast::get_lowest_layer(stream_).socket(); }

    void read_request() {
        if (closing_) return close();
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        waiting_for_request_ = true;
        if (!std::exchange(deadline_set_, false)) beast::get_lowest_layer(stream_).expires_after(kHeaderTimeout);
        beast_http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        waiting_for_request_ = false;
        if (ec == beast_http::error::end_of_stream || ec == net::error::operation_aborted ||
            ec == beast::error::timeout)
            return close();
        if (ec) return refuse(ec);

        auto& request = parser_->get();
        keep_alive_ = request.keep_alive();
        version_ = request.version();
        target_ = std::string(request.target());
        if (access_ && !allowed(*access_)) return;
        route_request();
    }

    // The Host check, a CORS preflight and basic authentication: true when the
    // request goes on to its route now; otherwise it is answered here or once
    // its credentials are verified.
    bool allowed(const AccessPolicy& access) {
        auto& request = parser_->get();
        origin_ = std::string(request[beast_http::field::origin]);
        if (auto refusal = access.refuse_host(request[beast_http::field::host])) {
            parser_.reset();
            send(std::move(*refusal));
            return false;
        }
        if (request.method() == beast_http::verb::options) {
            Dispatch as_get = dispatch(shared_.router, "GET", target_);
            if (auto answer = access.preflight("OPTIONS", origin_,
                                               request[beast_http::field::access_control_request_method],
                                               as_get.route || as_get.answer.status == 200)) {
                parser_.reset();
                send(std::move(*answer));
                return false;
            }
        }
        const auto& auth = access.basic_auth();
        if (!auth) return true;
        auto credentials = parse_basic_authorization(request[beast_http::field::authorization]);
        if (!credentials) {
            parser_.reset();
            send(AccessPolicy::unauthorized());
            return false;
        }
        const auto known = auth->recall(*credentials);
        if (known == true) return true;
        PasswordChecks& checks = *shared_.password_checks;
        if (known == false) {
            checks.failed_logins().failed(peer_address(), credentials->user);
            on_verified(false);
            return false;
        }
        // A bcrypt takes tens of milliseconds: in the checks' own lane, fair between addresses.
        const std::string address = peer_address();
        auto answer = [self = this->shared_from_this()](bool right) {
            net::post(self->stream_.get_executor(), [self, right] { self->on_verified(right); });
        };
        const bool taken = checks.submit(auth, address, std::move(*credentials), std::move(answer));
        if (!taken) {
            checks.failed_logins().refused(address);
            parser_.reset();
            Answer busy = detail_answer(429, "Too many password checks waiting from this address; try again shortly");
            busy.extra_headers = "\r\nRetry-After: " + std::to_string(PasswordChecks::kRetryAfterSeconds);
            send(std::move(busy));
        }
        return false;
    }

    // The failure, when the pair was wrong, is logged by the checks.
    void on_verified(bool right) {
        if (right) return route_request();
        parser_.reset();
        send(AccessPolicy::unauthorized());
    }

    std::string peer_address() {
        beast::error_code ec;
        auto peer = socket().remote_endpoint(ec);
        return ec ? std::string("an unknown address") : peer.address().to_string();
    }

    void route_request() {
        auto& request = parser_->get();
        const auto accept_encoding = request[beast_http::field::accept_encoding];
        Dispatch d = dispatch(shared_.router, request.method_string(), target_, accept_encoding);
        if (!d.route) {
            parser_.reset();
            if (d.answer.status == 400) keep_alive_ = false;  // a malformed target ends the connection
            return send(std::move(d.answer));
        }
        accepts_gzip_ = d.route->compress && accepts_gzip(accept_encoding);
        parser_.reset();
        handle(*d.route, d.param);
    }

    // Request in, answer now or later: the handler answers within its call, or
    // later from any thread, and the answer comes to this connection's own
    // thread. Meanwhile the socket is watched, so that a client that leaves is
    // withdrawn at once.
    void handle(const Route& route, const std::string& param) {
        route_ = &route;
        in_handler_ = true;
        withdraw_ = call_handler(route, Request{param, shared_.run_blocking, accepts_gzip_, query_of(target_)}, Reply(replies_));
        in_handler_ = false;
        if (answered_in_handler_) {
            withdraw_ = {};
            Result result = std::move(*answered_in_handler_);
            answered_in_handler_.reset();
            return send(answer_for(std::move(result)));
        }
        awaiting_answer_ = true;
        beast::get_lowest_layer(stream_).expires_never();
        watch_client();
    }

    void take(Result result) override {
        if (in_handler_) {
            if (!answered_in_handler_) answered_in_handler_ = std::move(result);
            return;
        }
        if (!awaiting_answer_) return;  // withdrawn: its client has gone
        awaiting_answer_ = false;
        on_answer(answer_for(std::move(result)));
    }

    Answer answer_for(Result result) const {
        return encoded_for(*route_, answer_of(*route_, std::move(result), target_), accepts_gzip_);
    }

    void watch_client() {
        watching_ = true;
        stream_.async_read_some(buffer_.prepare(kWatchReadSize),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->on_watch(ec, n);
                                });
    }

    void on_watch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        buffer_.commit(n);  // a pipelined request, read with the next one
        if (answer_during_watch_) {
            if (ec && ec != net::error::operation_aborted) return close();  // the client left meanwhile
            Answer answer = std::move(*answer_during_watch_);
            answer_during_watch_.reset();
            return send(std::move(answer));
        }
        if (!ec) {
            if (buffer_.size() < kHeaderLimit) return watch_client();
            kept_while_waiting_ = this->shared_from_this();  // its bytes are kept, the watch ends
            return;
        }
        // The end of the stream or a reset: nobody is left to answer.
        awaiting_answer_ = false;
        if (withdraw_) std::exchange(withdraw_, {})();
        close();
    }

    void on_answer(Answer answer) {
        withdraw_ = {};
        if (watching_) {
            // The watch ends first (its handler sends the answer), as only one read may be pending.
            answer_during_watch_ = std::move(answer);
            beast::error_code ignored;
            socket().cancel(ignored);
            return;
        }
        auto keep = std::move(kept_while_waiting_);
        send(std::move(answer));
    }

    // Answers a request that could not be read, then closes.
    void refuse(beast::error_code ec) {
        keep_alive_ = false;
        version_ = 11;
        if (ec == beast_http::error::header_limit) {
            // The parser takes the request line first: without a target, the line itself ran over.
            if (parser_->get().target().empty()) return send(detail_answer(414, "Request target too long"));
            return send(detail_answer(431, "Request header fields too large"));
        }
        if (ec == beast_http::error::body_limit) return send(detail_answer(413, "Request body too large"));
        if (ec == beast_http::error::partial_message) return close();  // the client went away mid-request
        if (&ec.category() == &make_error_code(beast_http::error::bad_target).category())
            return send(detail_answer(400, "Bad request"));
        close();  // the connection failed (reset and the like): nobody to answer
    }

    void send(Answer answer) {
        if (access_) access_->append_headers(origin_, answer.extra_headers);
        keep_after_write_ = keep_alive_ && !closing_;
        format_head(answer, version_, keep_after_write_, http_date_now(), out_);
        body_ = std::move(answer.body);  // written from where the handler made it: no copy
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        const std::array buffers{net::const_buffer(out_.data(), out_.size()),
                                 net::const_buffer(body_.data(), body_.size())};
        net::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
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
            socket().cancel(ignored);
        }
    }

    // Over TLS without close_notify: the answers carry their lengths, so the
    // end of the stream truncates nothing.
    void close() {
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        socket().close(ignored);
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
    std::string out_;   // the head of the answer being written
    std::string body_;  // its body
    SessionShared& shared_;
    const std::shared_ptr<const WebSettings> settings_;  // as they were when the connection came
    const AccessPolicy* const access_;
    std::shared_ptr<SessionReplies> replies_;  // what the handlers' replies reach
    std::string target_;
    std::string origin_;  // the request's Origin, under a CORS policy
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool keep_after_write_ = false;
    bool accepts_gzip_ = false;  // the request's Accept-Encoding takes gzip, for a compressing route
    bool waiting_for_request_ = false;
    bool deadline_set_ = false;  // the first read keeps the handshake's deadline
    bool closing_ = false;
    // The request's route; its answer while its handler is still being called.
    const Route* route_ = nullptr;
    bool in_handler_ = false;
    std::optional<Result> answered_in_handler_;
    // While a request waits for its answer: whether it does, what withdraws it,
    // whether the socket is being watched, the answer that came during the
    // watch, and this session itself once a pipelining client has filled the
    // watch's buffer.
    bool awaiting_answer_ = false;
    Withdraw withdraw_;
    bool watching_ = false;
    std::optional<Answer> answer_during_watch_;
    std::shared_ptr<Session> kept_while_waiting_;
};

using PlainStream = beast::basic_stream<tcp, IoExecutor>;
using TlsStream = net::ssl::stream<PlainStream>;

}  // namespace

void start_session(TcpSocket socket, SessionShared& shared) {
    auto settings = shared.settings.current();
    if (settings->tls) {
        auto& tls = *settings->tls;
        std::make_shared<Session<TlsStream>>(TlsStream(PlainStream(std::move(socket)), tls), shared, std::move(settings))
            ->start();
        return;
    }
    std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), shared, std::move(settings))->start();
}

}  // namespace nimbrel::http
