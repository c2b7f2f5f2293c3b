#include "containers/engine_client.hpp"

#include "containers/runner.hpp"
#include "core/host_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

namespace nimbrel::containers {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
using local = net::local::stream_protocol;
// A unix socket or a TCP connection, whichever the endpoint is.
using Stream = net::generic::stream_protocol::socket;

// One collection: its deadline, the sockets it has open (closed at once when
// it fails or runs out of time), the work still going and its first failure.
// Everything runs on the one thread that runs `io`.
struct Collection {
    net::io_context io{1};
    net::steady_timer deadline{io};
    DockerEndpoint endpoint;
    EngineLimits limits;
    std::set<Stream*> open;
    std::size_t working = 0;  // coroutines not yet ended; the last one ends the wait for the deadline
    std::optional<std::string> failure;
    bool absent = false;     // the failure: no socket at the address
    bool timed_out = false;  // the failure: the time limit came first

    void fail(std::string why) {
        if (failure) return;
        failure = std::move(why);
        deadline.cancel();
        for (Stream* socket : open) {
            beast::error_code ignored;
            socket->close(ignored);
        }
    }
};

// A step after the collection has failed: the step's own error says nothing new.
struct Abandoned {};

// What a coroutine of the collection ended with, as the collection's failure.
void note_end(Collection& c, std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const Abandoned&) {
    } catch (const EngineAbsent& e) {
        if (!c.failure) c.absent = true;
        c.fail(e.what());
    } catch (const std::exception& e) {
        c.fail(e.what());
    }
}

// Runs `work` beside the rest of the collection.
void spawn(Collection& c, net::awaitable<void> work) {
    ++c.working;
    net::co_spawn(c.io, std::move(work), [&c](std::exception_ptr failure) {
        note_end(c, failure);
        if (--c.working == 0) c.deadline.cancel();
    });
}

struct EngineAnswer {
    unsigned status;
    std::string body;
};

std::string describe(const Collection& c, std::string_view target, const beast::error_code& ec) {
    const std::string request = "GET " + std::string(target);
    if (ec == beast_http::error::body_limit)
        return "the Docker daemon's answer to " + request + " is larger than " + std::to_string(c.limits.answer_limit) +
               " bytes";
    if (ec == beast_http::error::partial_message || ec == beast_http::error::end_of_stream || ec == net::error::eof)
        return "the Docker daemon closed the connection before its answer to " + request + " was complete";
    if (&ec.category() == &beast::error_code(beast_http::error::bad_version).category())
        return "the Docker daemon's answer to " + request + " is not HTTP: " + ec.message();
    return "the Docker daemon at " + c.endpoint.where() + " could not be asked " + request + ": " + ec.message();
}

// The message of an error answer: the "message" member of its JSON, or its text.
std::string message_of(const std::string& body) {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    if (!ec && value.is_object())
        if (const auto* message = value.get_object().if_contains("message"); message && message->is_string())
            return std::string(message->get_string());
    return body.substr(0, 200);
}

void expect_ok(const EngineAnswer& answer, std::string_view target) {
    if (answer.status != 200)
        throw EngineError("the Docker daemon answered " + std::to_string(answer.status) + " to GET " +
                          std::string(target) + ": " + message_of(answer.body));
}

// The one way to the daemon: its unix socket, or a TCP connection to its address.
net::awaitable<void> connect(const DockerEndpoint& endpoint, Stream& socket) {
    if (endpoint.socket_path.empty()) {
        const net::ip::tcp::endpoint address(net::ip::make_address(endpoint.tcp_address), endpoint.tcp_port);
        co_await socket.async_connect(address, net::use_awaitable);
        // A request is one small write: no waiting for more.
        socket.set_option(net::ip::tcp::no_delay(true));
    } else {
        co_await socket.async_connect(local::endpoint(endpoint.socket_path), net::use_awaitable);
    }
}

net::awaitable<EngineAnswer> get(Collection& c, std::string target) {
    if (c.failure) throw Abandoned{};
    Stream socket(c.io);
    c.open.insert(&socket);
    struct Forget {
        Collection& c;
        Stream* socket;
        ~Forget() { c.open.erase(socket); }
    } forget{c, &socket};
    try {
        co_await connect(c.endpoint, socket);
        if (c.failure) throw Abandoned{};
        beast_http::request<beast_http::empty_body> request{beast_http::verb::get, target, 11};
        request.set(beast_http::field::host, "docker");
        request.set(beast_http::field::connection, "close");
        co_await beast_http::async_write(socket, request, net::use_awaitable);
        if (c.failure) throw Abandoned{};
        beast::flat_buffer buffer;
        beast_http::response_parser<beast_http::string_body> parser;
        parser.body_limit(c.limits.answer_limit);
        co_await beast_http::async_read(socket, buffer, parser, net::use_awaitable);
        auto& response = parser.get();
        co_return EngineAnswer{response.result_int(), std::move(response.body())};
    } catch (const boost::system::system_error& e) {
        if (c.failure) throw Abandoned{};
        if (e.code() == boost::system::errc::no_such_file_or_directory)
            throw EngineAbsent("there is no Docker daemon's socket at " + c.endpoint.socket_path);
        throw EngineError(describe(c, target, e.code()));
    }
}

// What has arrived so far. A container's answers go to its place in the list.
struct Gathered {
    std::optional<std::vector<ContainerListing>> list;
    std::vector<std::optional<ContainerStatus>> statuses;
    std::vector<std::optional<ContainerFigures>> stats;
    std::vector<bool> stats_wanted;  // running (or paused): it has stats to ask for
    std::optional<DaemonFigures> daemon;
    struct Ask {
        std::size_t container;
        bool stats;  // or its inspection
    };
    std::vector<Ask> asks;
    std::size_t next_ask = 0;
};

net::awaitable<void> ask_info(Collection& c, Gathered& g) {
    const std::string target = "/info";
    const EngineAnswer info = co_await get(c, target);
    expect_ok(info, target);
    g.daemon = read_daemon_info(info.body);
}

// One of the workers that take the asks in turn.
net::awaitable<void> work_through_asks(Collection& c, Gathered& g) {
    while (g.next_ask < g.asks.size() && !c.failure) {
        const Gathered::Ask ask = g.asks[g.next_ask++];
        const ContainerListing& container = (*g.list)[ask.container];
        const std::string target = "/containers/" + container.id +
                                   (ask.stats ? "/stats?stream=false&one-shot=true" : "/json");
        const EngineAnswer answer = co_await get(c, target);
        if (answer.status == 404) continue;  // it has been removed since the list was made
        expect_ok(answer, target);
        if (ask.stats)
            g.stats[ask.container] = read_container_stats(container, answer.body);
        else
            g.statuses[ask.container] = read_container_inspect(container, answer.body);
    }
}

net::awaitable<void> collect(Collection& c, Gathered& g) {
    const std::string list_target = "/containers/json?all=true";
    const EngineAnswer list = co_await get(c, list_target);
    expect_ok(list, list_target);
    g.list = read_container_list(list.body);
    spawn(c, ask_info(c, g));  // beside the containers' asks: it needs no sample either
    const std::size_t count = g.list->size();
    g.statuses.resize(count);
    g.stats.resize(count);
    g.stats_wanted.resize(count);
    // The stats first: each waits for the daemon's next sample, the inspections not.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& state = (*g.list)[i].state;
        g.stats_wanted[i] = state == "running" || state == "paused";
        if (g.stats_wanted[i]) g.asks.push_back({i, true});
    }
    for (std::size_t i = 0; i < count; ++i) g.asks.push_back({i, false});
    const std::size_t workers = std::min(std::max<std::size_t>(1, c.limits.parallel_requests), g.asks.size());
    for (std::size_t w = 0; w < workers; ++w) spawn(c, work_through_asks(c, g));
}

// What is missing from a collection the time limit cut short.
std::string describe_missing(const Gathered& g) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < g.list->size(); ++i)
        if (!g.statuses[i] || (g.stats_wanted[i] && !g.stats[i])) ++missing;
    std::string text = "the figures of " + std::to_string(missing) + " of " + std::to_string(g.list->size()) +
                       " containers are missing";
    if (!g.daemon) text += ", and the daemon's own";
    return text;
}

}  // namespace

std::string DockerEndpoint::where() const {
    if (!socket_path.empty()) return socket_path;
    return "tcp://" + core::format_host_port({tcp_address, tcp_address.find(':') != std::string::npos, tcp_port});
}

DockerEndpoint docker_endpoint(const char* docker_host) {
    if (!docker_host || !*docker_host) return {};
    std::string_view host = docker_host;
    constexpr std::string_view unix_scheme = "unix://";
    constexpr std::string_view tcp_scheme = "tcp://";
    if (host.starts_with(unix_scheme) && host.size() > unix_scheme.size())
        return {std::string(host.substr(unix_scheme.size())), {}};
    const std::string failure = "DOCKER_HOST is " + std::string(host) + ": ";
    if (host.starts_with(tcp_scheme)) {
        std::string_view address = host.substr(tcp_scheme.size());
        if (address.ends_with('/')) address.remove_suffix(1);  // as the docker tool takes it
        try {
            const auto host_port = core::parse_host_port(address);
            if (host_port.address.empty() || host_port.port == 0)
                return {{}, failure + "give the address and port of the daemon or its proxy, as tcp://192.168.1.10:2375"};
            return {{}, {}, host_port.address, host_port.port};
        } catch (const std::invalid_argument& e) {
            return {{}, failure + e.what()};
        }
    }
    return {{}, failure + "the container metrics read the Docker daemon's API on a unix:// socket or at a tcp:// "
                          "address (plain HTTP) only"};
}

EngineFigures collect_engine_figures(const DockerEndpoint& endpoint, const EngineLimits& limits) {
    if (!endpoint.failure.empty()) throw EngineError(endpoint.failure);
    Collection c;
    c.endpoint = endpoint;
    c.limits = limits;
    Gathered g;
    spawn(c, collect(c, g));
    c.deadline.expires_after(limits.time_limit);
    c.deadline.async_wait([&c](const beast::error_code& ec) {
        if (ec) return;
        c.timed_out = !c.failure;
        c.fail("the Docker daemon at " + c.endpoint.where() + " did not answer within " +
               describe_duration(c.limits.time_limit));
    });
    c.io.run();
    // A collection cut short by the time limit keeps what arrived, once it has the list.
    if (c.failure && !(c.timed_out && g.list)) {
        if (c.absent) throw EngineAbsent(*c.failure);
        throw EngineError(*c.failure);
    }
    EngineFigures figures;
    if (c.failure) figures.incomplete = *c.failure + ": " + describe_missing(g);
    for (auto& status : g.statuses)
        if (status) figures.statuses.push_back(std::move(*status));
    for (auto& stats : g.stats)
        if (stats) figures.containers.push_back(std::move(*stats));
    figures.daemon = std::move(g.daemon);
    return figures;
}

}  // namespace nimbrel::containers
