/*
 * Keeps a GET /events stream to the Docker daemon open on a thread of its own and tells the
 * container records what each event changed. start_or_retry starts that thread, which runs watch;
 * watch calls watch_once for one stream after another, with a growing wait between them. The
 * records hear watch_started once a stream has answered 200 and watch_ended after each try. Other
 * threads reach the stream's state through handlers posted to `io`, an atomic flag and a flag
 * under a mutex. The destructor posts the stop and joins the thread.
 */
#include "containers/engine/event_watch.hpp"

#include "containers/duration_text.hpp"
#include "containers/engine/engine_connection.hpp"
#include "core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbrel::containers {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;

std::string events_target() {
    // Each of these can change a family: a state, a health, a restart count, an exit, a name, an image count.
    const std::string filters =
        R"({"type":["container","image"],"event":["create","start","restart","die","oom","kill","stop",)"
        R"("health_status","rename","destroy","pause","unpause","update","delete","import","load","pull",)"
        R"("tag","untag"]})";
    std::string target = "/events?filters=";
    constexpr char hex[] = "0123456789ABCDEF";
    // Unsigned, because isalnum must not get a negative value and c >> 4 must stay within the 16
    // hex digits.
    for (unsigned char c : filters) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            target += static_cast<char>(c);
        } else {
            // "{" is 0x7B: its high half 7 and low half 11 give "%7B".
            target += '%';
            target += hex[c >> 4];
            target += hex[c & 15];
        }
    }
    return target;
}

struct EventWatch::State {
    State(DockerEndpoint e, ContainerRecords& r, EventWatchLimits l)
        : endpoint(std::move(e)), records(r), limits(l) {}

    DockerEndpoint endpoint;
    // Held by reference and used from the watch's thread, so the records must outlive the
    // EventWatch.
    ContainerRecords& records;
    const EventWatchLimits limits;
    net::io_context io{1};
    // Keeps io.run() from returning for want of work until the destructor resets it.
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    net::steady_timer retry{io};
    std::thread thread;
    std::once_flag started;
    // Atomic because the watch's thread writes it and start_or_retry reads it on the caller's.
    std::atomic<bool> unreachable{false};  // the last try did not reach the daemon
    // Whether the first try has ended, open or failed: what start_or_retry waits for.
    std::mutex first_try_mutex;
    std::condition_variable first_try_cv;
    bool first_try_ended = false;
    // Touched on the watch's thread only.
    bool stopping = false;
    EngineSocket* socket = nullptr;  // the stream's, while it is open
    std::string reported;  // the failure logged last, so that a stream failing again and again says it once
    bool reopen_said = false;
    bool was_watching = false;
};

namespace {

using State = EventWatch::State;

// Called when a stream opens and after every try; only the first call has an effect.
void first_try_ended(State& s) {
    {
        std::lock_guard lock(s.first_try_mutex);
        if (s.first_try_ended) return;
        s.first_try_ended = true;
    }
    s.first_try_cv.notify_all();
}

// What one line of the stream says, told to the records.
void apply_event(State& s, std::string_view line) {
    EngineEvent event;
    try {
        event = read_event(line);
    } catch (const std::exception& e) {
        // A line that cannot be read ends the stream instead of being skipped, since it may have
        // told of a change the records would then miss.
        throw EngineError("the Docker daemon's event stream sent what is no event: " + std::string(e.what()));
    }
    if (event.type == "image") {
        s.records.images_changed();
    } else if (event.type == "container" && !event.action.starts_with("exec_")) {
        if (event.action == "destroy")
            s.records.container_removed(event.id);
        else
            s.records.container_changed(event.id);
    }
}

// One stream, from its connection to its end; throws why it ended.
net::awaitable<void> watch_once(State& s) {
    EngineSocket socket(s.io);
    // Closes the socket when the head is late or an event stalls half-way.
    net::steady_timer watchdog(s.io);
    // Whether this frame is still there, for a watchdog's end queued as it ends.
    auto alive = std::make_shared<bool>(true);
    // Runs on every way out, exceptions included. Being declared after the socket and the timer,
    // it is destroyed before them, so s.socket never points to a socket that is gone. Cancelling
    // does not recall a handler already queued with success; that one finds `alive` false and
    // touches nothing of this frame.
    struct Leave {
        State& s;
        net::steady_timer& timer;
        std::shared_ptr<bool> alive;
        ~Leave() {
            *alive = false;
            timer.cancel();
            s.socket = nullptr;
        }
    } leave{s, watchdog, alive};
    s.socket = &socket;
    std::string why_closed;
    auto close_for = [&](std::string why) {
        // The reason is kept before the close: the pending operation then ends with a mere
        // cancellation error, and this text is reported in its place.
        why_closed = std::move(why);
        beast::error_code ignored;
        socket.close(ignored);
    };
    // One limit covers connecting, sending the request and receiving the head together.
    watchdog.expires_after(s.limits.head_time_limit);
    watchdog.async_wait([&, alive](const beast::error_code& ec) {
        if (!ec && *alive)
            close_for("the Docker daemon did not answer GET /events within " +
                      describe_duration(s.limits.head_time_limit));
    });
    auto failed = [&](const beast::error_code& ec) -> EngineError {
        if (!why_closed.empty()) return EngineError(why_closed);
        // Any code of Beast's HTTP category has the same category object; bad_version only serves
        // to get at it. The two codes excepted belong to it too but mean that the connection
        // ended.
        if (&ec.category() == &beast::error_code(beast_http::error::bad_version).category() &&
            ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message)
            return EngineError("the Docker daemon's event stream is not HTTP: " + ec.message());
        if (ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message || ec == net::error::eof)
            return EngineError("the Docker daemon closed its event stream");
        return EngineError("the Docker daemon's event stream at " + s.endpoint.where() +
                           " failed: " + ec.message());
    };

    try {
        co_await connect_to_daemon(socket, s.endpoint);
    } catch (const boost::system::system_error& e) {
        s.unreachable = true;
        if (!why_closed.empty()) throw EngineError(why_closed);
        throw EngineError("the Docker daemon's event stream at " + s.endpoint.where() +
                          " could not be opened: " + e.code().message());
    } catch (...) {
        // EngineAbsent passes unchanged, so that watch can tell it from a failure worth logging.
        s.unreachable = true;
        throw;
    }
    s.unreachable = false;
    beast_http::request<beast_http::empty_body> request{beast_http::verb::get, events_target(), 11};
    request.set(beast_http::field::host, "docker");
    auto [write_ec, written] = co_await beast_http::async_write(socket, request, net::as_tuple(net::use_awaitable));
    if (write_ec) throw failed(write_ec);
    beast::flat_buffer buffer;
    // With buffer_body the parser writes into the buffer it is given for each read, so an endless
    // body is never gathered in memory.
    beast_http::response_parser<beast_http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // a stream: no end foreseen
    auto [head_ec, head_size] = co_await beast_http::async_read_header(socket, buffer, parser,
                                                                        net::as_tuple(net::use_awaitable));
    if (head_ec) throw failed(head_ec);
    if (parser.get().result_int() != 200)
        throw EngineError("the Docker daemon answered " + std::to_string(parser.get().result_int()) +
                          " to GET /events");
    // The records are told before first_try_ended wakes start_or_retry, so its caller goes on with
    // the watch already begun.
    watchdog.cancel();
    s.records.watch_started();
    first_try_ended(s);
    s.was_watching = true;
    // The exchange sets the flag as it tests it, so each reported failure gets at most one such
    // message.
    if (!s.reported.empty() && !std::exchange(s.reopen_said, true))
        core::logger().warn("The Docker daemon's event stream is open again");

    std::string line;  // an event begun
    auto since = std::chrono::steady_clock::now();  // when `line` began
    // A std::function, so that the handler can arm the next check by calling it again.
    std::function<void()> watch_stall = [&] {
        // Checks come at a quarter of the limit, within 10 ms and 1 s: a limit of 2 s is checked
        // every 500 ms, one of 20 s every second.
        watchdog.expires_after(std::clamp<std::chrono::milliseconds>(
            s.limits.event_time_limit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1)));
        watchdog.async_wait([&, alive](const beast::error_code& ec) {
            if (ec || !*alive) return;
            // An idle stream has an empty `line` and is no stall. The time counts from the event's
            // first piece, so one that trickles in is cut off as well.
            if (!line.empty() && std::chrono::steady_clock::now() - since >= s.limits.event_time_limit)
                return close_for("the Docker daemon's event stream stalled in the middle of an event for " +
                                 describe_duration(s.limits.event_time_limit));
            watch_stall();
        });
    };
    watch_stall();
    char chunk[16 * 1024];
    for (;;) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        auto [ec, n] = co_await beast_http::async_read_some(socket, buffer, parser, net::as_tuple(net::use_awaitable));
        // need_buffer only says that the chunk is full; the next round hands it over anew.
        if (ec == beast_http::error::need_buffer) ec = {};
        // The parser lowers `size` to the room left: 16084 left of 16384 means that 300 bytes
        // came.
        const std::string_view got(chunk, sizeof chunk - parser.get().body().size);
        // Newlines bound the events, not the reads. From "ab\ncd" the first pass completes "ab"
        // and goes on at 3; "cd" has no newline and stays in `line` for the next read.
        for (std::size_t at = 0; at < got.size();) {
            const auto end = got.find('\n', at);
            const std::string_view piece = got.substr(at, end == std::string_view::npos ? got.size() - at : end - at);
            if (line.empty()) since = std::chrono::steady_clock::now();
            line += piece;
            // Checked before the newline is looked at, so a line that never ends cannot grow on
            // and on.
            if (line.size() > s.limits.event_size_limit)
                throw EngineError("the Docker daemon's event stream sent what is no event: a line of more than " +
                                  std::to_string(s.limits.event_size_limit) + " bytes");
            if (end == std::string_view::npos) break;
            if (line.find_first_not_of(" \t\r") != std::string::npos) apply_event(s, line);
            line.clear();
            at = end + 1;
        }
        // Looked at only after the bytes of the last read, so events that came with the end still
        // count.
        if (!why_closed.empty()) throw EngineError(why_closed);
        if (ec || parser.is_done()) {
            if (!line.empty()) throw EngineError("the Docker daemon closed its event stream in the middle of an event");
            if (ec && ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
                ec != net::error::eof)
                throw failed(ec);
            throw EngineError("the Docker daemon closed its event stream");
        }
    }
}

net::awaitable<void> watch(State* s) {
    auto delay = s->limits.first_retry;
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        std::string why;
        bool absent = false;
        try {
            co_await watch_once(*s);
        } catch (const EngineAbsent& e) {
            why = e.what();
            absent = true;
        } catch (const std::exception& e) {
            why = e.what();
        }
        // Comes even after a try that never reached watch_started.
        s->records.watch_ended();
        first_try_ended(*s);
        // A stop posted during the try found no wait to cancel, so it must be seen before one
        // begins.
        if (s->stopping) co_return;
        if (s->was_watching && std::chrono::steady_clock::now() - began >= s->limits.last_retry) {
            delay = s->limits.first_retry;  // it had been watching a while: a new failure
            s->reported.clear();
        }
        // No Docker here is said at start and by the scrapes; a failure of the stream, once.
        if (!absent && why != s->reported) {
            core::logger().warn("{}: the containers are inspected at every collection until it is open again", why);
            s->reported = why;
            s->reopen_said = false;
        }
        s->was_watching = false;
        s->retry.expires_after(delay);
        // A cancelled wait is no error here: start_or_retry cuts it short to try at once, the
        // destructor to stop, and `stopping` tells which.
        co_await s->retry.async_wait(net::as_tuple(net::use_awaitable));
        if (s->stopping) co_return;
        // With limits of 1 s and 60 s the waits are 1, 2, 4, 8, 16, 32 and then 60 s.
        delay = std::min(delay * 2, s->limits.last_retry);
    }
}

}  // namespace

EventWatch::EventWatch(DockerEndpoint endpoint, ContainerRecords& records, EventWatchLimits limits)
    : state_(std::make_shared<State>(std::move(endpoint), records, limits)) {}

EventWatch::~EventWatch() {
    // This also waits for a start under way in another thread, so `thread` is settled when it is
    // read below.
    std::call_once(state_->started, [] {});  // none may start it now
    if (!state_->thread.joinable()) return;
    // The watch ends when its stream closes or its wait ends, and the thread with it.
    net::post(state_->io, [s = state_.get()] {
        // Set on the watch's thread, which alone uses these members. Closing the socket makes
        // watch_once throw, and watch then returns.
        s->stopping = true;
        s->retry.cancel();
        if (s->socket) {
            beast::error_code ignored;
            s->socket->close(ignored);
        }
    });
    // Without the guard run() returns once the coroutine has ended; the join keeps the state alive
    // until then.
    state_->work.reset();
    state_->thread.join();
}

// The first call starts the thread and waits a limited time for the first try; later calls return
// without waiting.
void EventWatch::start_or_retry() {
    bool first = false;
    std::call_once(state_->started, [&] {
        first = true;
        net::co_spawn(state_->io, watch(state_.get()), net::detached);
        state_->thread = std::thread([s = state_.get()] { s->io.run(); });
    });
    if (first) {
        std::unique_lock lock(state_->first_try_mutex);
        // The predicate covers a try that ended before the wait began. When the time runs out, the
        // watch simply goes on trying.
        state_->first_try_cv.wait_for(lock, state_->limits.first_open_wait, [&] { return state_->first_try_ended; });
    }
    // A collection reached the daemon that the last try did not: try again now.
    if (!first && state_->unreachable) net::post(state_->io, [s = state_.get()] { s->retry.cancel(); });
}

}  // namespace nimbrel::containers
