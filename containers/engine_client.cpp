#include "containers/engine_client.hpp"

#include "containers/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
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

// One collection: its deadline, the sockets it has open (closed at once when
// it fails or runs out of time) and its first failure. Everything runs on the
// one thread that runs `io`.
struct Collection {
    net::io_context io{1};
    net::steady_timer deadline{io};
    std::string socket_path;
    EngineLimits limits;
    std::set<local::socket*> open;
    std::optional<std::string> failure;

    void fail(std::string why) {
        if (failure) return;
        failure = std::move(why);
        deadline.cancel();
        for (local::socket* socket : open) {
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
    } catch (const std::exception& e) {
        c.fail(e.what());
    }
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
    return "the Docker daemon at " + c.socket_path + " could not be asked " + request + ": " + ec.message();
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

net::awaitable<EngineAnswer> get(Collection& c, std::string target) {
    if (c.failure) throw Abandoned{};
    local::socket socket(c.io);
    c.open.insert(&socket);
    struct Forget {
        Collection& c;
        local::socket* socket;
        ~Forget() { c.open.erase(socket); }
    } forget{c, &socket};
    try {
        co_await socket.async_connect(local::endpoint(c.socket_path), net::use_awaitable);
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
        throw EngineError(describe(c, target, e.code()));
    }
}

net::awaitable<void> collect(Collection& c, EngineFigures& figures) {
    const std::string list_target = "/containers/json";
    const EngineAnswer list = co_await get(c, list_target);
    expect_ok(list, list_target);
    const std::vector<ContainerListing> containers = read_container_list(list.body);

    // A few workers take the containers in turn; the last one to end wakes the collection.
    std::vector<std::optional<ContainerFigures>> stats(containers.size());
    std::size_t next = 0;
    std::size_t working = std::min(kEngineParallelRequests, containers.size());
    net::steady_timer all_done(c.io, net::steady_timer::time_point::max());
    auto worker = [&]() -> net::awaitable<void> {
        while (next < containers.size() && !c.failure) {
            const std::size_t i = next++;
            const std::string target = "/containers/" + containers[i].id + "/stats?stream=false&one-shot=true";
            const EngineAnswer answer = co_await get(c, target);
            if (answer.status == 404) continue;  // it has stopped since the list was made
            expect_ok(answer, target);
            stats[i] = read_container_stats(containers[i], answer.body);
        }
    };
    for (std::size_t w = 0, n = working; w < n; ++w) {
        net::co_spawn(c.io, worker, [&](std::exception_ptr failure) {
            note_end(c, failure);
            if (--working == 0) all_done.cancel();
        });
    }
    if (!containers.empty()) {
        beast::error_code ignored;
        co_await all_done.async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
    if (c.failure) throw Abandoned{};

    const std::string info_target = "/info";
    const EngineAnswer info = co_await get(c, info_target);
    expect_ok(info, info_target);
    figures.daemon = read_daemon_info(info.body);
    for (auto& container : stats)
        if (container) figures.containers.push_back(std::move(*container));
}

}  // namespace

DockerEndpoint docker_endpoint(const char* docker_host) {
    if (!docker_host || !*docker_host) return {};
    std::string_view host = docker_host;
    constexpr std::string_view unix_scheme = "unix://";
    if (host.starts_with(unix_scheme) && host.size() > unix_scheme.size())
        return {std::string(host.substr(unix_scheme.size())), {}};
    return {{}, "DOCKER_HOST is " + std::string(host) +
                    ": the container metrics read the Docker daemon's API on a unix:// socket only"};
}

EngineFigures collect_engine_figures(const DockerEndpoint& endpoint, const EngineLimits& limits) {
    if (!endpoint.failure.empty()) throw EngineError(endpoint.failure);
    Collection c;
    c.socket_path = endpoint.socket_path;
    c.limits = limits;
    EngineFigures figures;
    net::co_spawn(c.io, collect(c, figures), [&c](std::exception_ptr failure) {
        note_end(c, failure);
        c.deadline.cancel();
    });
    c.deadline.expires_after(limits.time_limit);
    c.deadline.async_wait([&c](const beast::error_code& ec) {
        if (!ec)
            c.fail("the Docker daemon at " + c.socket_path + " did not answer within " +
                   describe_duration(c.limits.time_limit));
    });
    c.io.run();
    if (c.failure) throw EngineError(*c.failure);
    return figures;
}

}  // namespace nimbrel::containers
