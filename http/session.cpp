#include "http/session.hpp"

#include "http/access_gate.hpp"
#include "http/answer_write.hpp"
#include "http/client_watch.hpp"
#include "http/encoding.hpp"
#include "http/handler_stage.hpp"
#include "http/read_refusal.hpp"
#include "http/response_head.hpp"
#include "http/session_limits.hpp"
#include "http/session_replies.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace nimbrel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
using tcp = net::ip::tcp;

namespace {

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
            stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                self->waiting_for_request_ = false;
                ec ? self->close() : self->read_request();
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
        if (access_) {
            origin_ = std::string(request[beast_http::field::origin]);
            auto admission = admit(*access_, shared_.router, gate_request_of(request, target_, origin_), lane());
            if (auto* answer = std::get_if<Answer>(&admission)) return answer_now(std::move(*answer));
            if (std::holds_alternative<Checking>(admission)) return;
        }
        route_request();
    }

    // The verdict comes back to this connection's own thread.
    CredentialLane lane() {
        auto peer = [this] {
            beast::error_code ec;
            auto endpoint = socket().remote_endpoint(ec);
            return ec ? std::string("an unknown address") : endpoint.address().to_string();
        };
        return {shared_.password_checks, peer, [self = this->shared_from_this()](bool right) {
                    net::post(self->stream_.get_executor(), [self, right] {
                        if (right) return self->route_request();
                        self->answer_now(AccessPolicy::unauthorized());
                    });
                }};
    }

    void answer_now(Answer answer) {
        parser_.reset();
        send(std::move(answer));
    }

    void route_request() {
        auto& request = parser_->get();
        coding_ = coding_of(request[beast_http::field::accept_encoding]);
        Dispatch d = dispatch(shared_.router, request.method_string(), target_);
        parser_.reset();
        if (!d.route) {
            if (d.answer.status == 400) keep_alive_ = false;  // a malformed target ends the connection
            return send(encode(std::move(d.answer), false, coding_));
        }
        handle(*d.route, d.param);
    }

    // The handler answers within its call, or later from any thread (`take`, on
    // this connection's own thread); meanwhile the client is watched.
    void handle(const Route& route, const std::string& param) {
        if (auto answer = handler_.call(route, param, shared_.run_blocking, coding_, target_, Reply(replies_)))
            return send(std::move(*answer));
        beast::get_lowest_layer(stream_).expires_never();
        watch_client();
    }

    void take(Result result) override {
        auto answer = handler_.take(std::move(result));
        if (!answer) return;
        auto held = watch_.release();  // lives through the send
        if (auto now = watch_.answer_came(std::move(*answer))) return send(std::move(*now));
        beast::error_code ignored;
        socket().cancel(ignored);  // the read's end sends the answer
    }

    void watch_client() {
        watch_.reading();
        stream_.async_read_some(buffer_.prepare(kWatchReadSize),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);  // a pipelined request, read with the next one
                                    self->on_watch(ec);
                                });
    }

    void on_watch(beast::error_code ec) {
        using Step = ClientWatch::Step;
        switch (watch_.read_ended(ec.failed(), ec == net::error::operation_aborted, buffer_.size(), this->shared_from_this())) {
            case Step::read_again: return watch_client();
            case Step::wait: return;
            case Step::send: return send(watch_.take_answer());
            case Step::withdraw: handler_.withdraw(); return close();
            case Step::close: return close();
        }
    }

    // Answers a request that could not be read, then closes.
    void refuse(beast::error_code ec) {
        keep_alive_ = false;
        version_ = 11;
        if (auto answer = read_refusal(ec, parser_->get().target().empty())) return send(std::move(*answer));
        close();  // the client went away mid-request, or the connection failed: nobody to answer
    }

    void send(Answer answer) {
        if (access_) access_->append_headers(origin_, answer.extra_headers);
        keep_after_write_ = keep_alive_ && !closing_;
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        net::async_write(stream_, write_.start(std::move(answer), version_, keep_after_write_, http_date_now()),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        write_.written();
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
    AnswerWrite write_;
    SessionShared& shared_;
    const std::shared_ptr<const WebSettings> settings_;  // as they were when the connection came
    const AccessPolicy* const access_;
    std::shared_ptr<SessionReplies> replies_;  // what the handlers' replies reach
    std::string target_;
    std::string origin_;  // the request's Origin, under a CORS policy
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool keep_after_write_ = false;
    Coding coding_ = Coding::identity;  // what the request's Accept-Encoding takes
    bool waiting_for_request_ = false;
    bool deadline_set_ = false;  // the first read keeps the handshake's deadline
    bool closing_ = false;
    HandlerStage handler_;
    ClientWatch watch_;  // while a request waits for its answer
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
