#include "containers/engine/engine_client.hpp"

#include "containers/duration_text.hpp"
#include "containers/engine/engine_connection.hpp"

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
using Stream = EngineSocket;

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
        co_await connect_to_daemon(socket, c.endpoint);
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
    } catch (const EngineAbsent&) {
        if (c.failure) throw Abandoned{};
        throw;
    } catch (const boost::system::system_error& e) {
        if (c.failure) throw Abandoned{};
        throw EngineError(describe(c, target, e.code()));
    }
}

// What has arrived so far. A container's answers go to its place in the list.
struct Gathered {
    ContainerRecords* records = nullptr;
    ResourceReading* reading = nullptr;
    std::optional<std::vector<ContainerListing>> list;
    std::vector<std::optional<ContainerStatus>> statuses;
    std::vector<ContainerRecords::Ticket> tickets;  // of the inspections asked for
    std::vector<std::optional<ContainerFigures>> figures;
    std::vector<bool> stats_asked;
    std::vector<bool> recorded_before;  // the records had its inspection
    std::optional<DaemonFigures> daemon;
    std::vector<std::size_t> asks;  // the containers to ask for, in turn
    std::size_t next_ask = 0;
    bool stats_phase = false;  // the asks are for stats (after the inspections)
    std::size_t inspecting = 0;  // workers of the inspections not yet ended
};

void read_resources(Collection& c, Gathered& g);
net::awaitable<void> take_asks(Collection& c, Gathered& g);

net::awaitable<void> ask_info(Collection& c, Gathered& g, ContainerRecords::Ticket ticket) {
    const std::string target = "/info";
    const EngineAnswer info = co_await get(c, target);
    expect_ok(info, target);
    g.daemon = read_daemon_info(info.body);
    g.records->record_info(*g.daemon, ticket);
}

// One of the workers that take the asks in turn. The last worker of the
// inspections goes on to the resources, beside the info that may still be asked.
net::awaitable<void> work_through_asks(Collection& c, Gathered& g) {
    const bool inspections = !g.stats_phase;
    co_await take_asks(c, g);
    if (inspections && --g.inspecting == 0 && !c.failure) read_resources(c, g);
}

net::awaitable<void> take_asks(Collection& c, Gathered& g) {
    while (g.next_ask < g.asks.size() && !c.failure) {
        const std::size_t i = g.asks[g.next_ask++];
        const ContainerListing& container = (*g.list)[i];
        const std::string target =
            "/containers/" + container.id + (g.stats_phase ? "/stats?stream=false&one-shot=true" : "/json");
        const EngineAnswer answer = co_await get(c, target);
        if (answer.status == 404) continue;  // it has been removed since the list was made
        expect_ok(answer, target);
        if (g.stats_phase) {
            g.figures[i] = read_container_stats(container, answer.body);
        } else {
            g.statuses[i] = read_container_inspect(container, answer.body);
            g.records->record(container.id, *g.statuses[i], g.tickets[i]);
        }
    }
}

void spawn_workers(Collection& c, Gathered& g) {
    const std::size_t workers = std::min(std::max<std::size_t>(1, c.limits.parallel_requests), g.asks.size());
    if (!g.stats_phase) g.inspecting = workers;
    for (std::size_t w = 0; w < workers; ++w) spawn(c, work_through_asks(c, g));
}

// The list, then the inspections the records do not keep, and the info.
net::awaitable<void> list_and_inspect(Collection& c, Gathered& g) {
    const std::string list_target = "/containers/json?all=true";
    const EngineAnswer list = co_await get(c, list_target);
    expect_ok(list, list_target);
    g.list = read_container_list(list.body);
    g.records->keep_only(*g.list);
    ContainerRecords::Ticket info_ticket;
    g.daemon = g.records->recorded_info(info_ticket);
    if (!g.daemon) spawn(c, ask_info(c, g, info_ticket));
    const std::size_t count = g.list->size();
    g.statuses.resize(count);
    g.tickets.resize(count);
    g.figures.resize(count);
    g.stats_asked.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        g.statuses[i] = g.records->recorded((*g.list)[i], g.tickets[i]);
        g.recorded_before.push_back(g.statuses[i].has_value());
        if (!g.statuses[i]) g.asks.push_back(i);
    }
    if (g.asks.empty())
        read_resources(c, g);
    else
        spawn_workers(c, g);
}

// The running (and paused) containers' figures: from the kernel where it can,
// the rest as the daemon's stats, asked for all at once.
void read_resources(Collection& c, Gathered& g) {
    g.asks.clear();
    g.next_ask = 0;
    g.stats_phase = true;
    for (std::size_t i = 0; i < g.list->size(); ++i) {
        const auto& status = g.statuses[i];
        if (!status || (status->state != "running" && status->state != "paused")) continue;
        auto outcome = g.reading->read((*g.list)[i], status->pid);
        if (outcome.figures) g.figures[i] = std::move(outcome.figures);
        if (outcome.ask_daemon) {
            g.asks.push_back(i);
            g.stats_asked[i] = true;
        }
    }
    g.reading->collection_done();
    if (!g.asks.empty()) spawn_workers(c, g);
}

// What is missing from a collection the time limit cut short.
std::string describe_missing(const Gathered& g) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < g.list->size(); ++i)
        if (!g.statuses[i] || (g.stats_asked[i] && !g.figures[i])) ++missing;
    std::string text = "the figures of " + std::to_string(missing) + " of " + std::to_string(g.list->size()) +
                       " containers are missing";
    if (!g.daemon) text += ", and the daemon's own";
    return text;
}

// Runs what has been spawned until it ends, or the deadline ends it.
void run_until_done(Collection& c, std::chrono::steady_clock::time_point deadline) {
    if (c.working == 0) return;
    c.io.restart();
    c.deadline.expires_at(deadline);
    c.deadline.async_wait([&c](const beast::error_code& ec) {
        if (ec) return;
        c.timed_out = !c.failure;
        c.fail("the Docker daemon at " + c.endpoint.where() + " did not answer within " +
               describe_duration(c.limits.time_limit));
    });
    c.io.run();
}

// The daemon's counts, from the list.
void count_states(const std::vector<ContainerListing>& list, DaemonFigures& daemon) {
    daemon.running = daemon.paused = daemon.stopped = 0;
    for (const auto& container : list) {
        if (container.state == "running")
            ++daemon.running;
        else if (container.state == "paused")
            ++daemon.paused;
        else
            ++daemon.stopped;
    }
}

}  // namespace

EngineFigures collect_engine_figures(const DockerEndpoint& endpoint, ContainerRecords& records,
                                     ResourceReading& reading, const EngineLimits& limits) {
    if (!endpoint.failure.empty()) throw EngineError(endpoint.failure);
    Collection c;
    c.endpoint = endpoint;
    c.limits = limits;
    Gathered g;
    g.records = &records;
    g.reading = &reading;
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    spawn(c, list_and_inspect(c, g));
    run_until_done(c, deadline);
    // A collection cut short by the time limit keeps what arrived, once it has the list.
    if (c.failure && !(c.timed_out && g.list)) {
        if (c.absent) throw EngineAbsent(*c.failure);
        throw EngineError(*c.failure);
    }
    EngineFigures figures;
    if (c.failure) figures.incomplete = *c.failure + ": " + describe_missing(g);
    for (std::size_t i = 0; i < g.tickets.size(); ++i) figures.inspected += g.recorded_before.size() > i && !g.recorded_before[i];
    for (auto& status : g.statuses)
        if (status) figures.statuses.push_back(std::move(*status));
    for (auto& one : g.figures)
        if (one) figures.containers.push_back(std::move(*one));
    if (g.daemon) {
        count_states(*g.list, *g.daemon);
        figures.daemon = std::move(g.daemon);
    }
    return figures;
}

EngineFigures collect_engine_figures(const DockerEndpoint& endpoint, const EngineLimits& limits) {
    ContainerRecords records;  // never watching: every container is inspected
    ResourceReading reading;   // no kernel reader: the daemon's stats
    return collect_engine_figures(endpoint, records, reading, limits);
}

}  // namespace nimbrel::containers
