#include "http/server.hpp"

#include "core/log.hpp"
#include "http/connections.hpp"
#include "http/listener.hpp"
#include "http/session.hpp"
#include "http/tls.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sched.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace nimbrel::http {

namespace net = boost::asio;

namespace {

// Threads of the password checks: a bcrypt each at a time, never more than the cores.
constexpr unsigned kPasswordCheckThreads = 2;

// How long a stopping server waits for requests in progress.
constexpr auto kShutdownGrace = std::chrono::seconds(10);

// The cores this process may run on: those of its CPU affinity (a container's
// --cpuset-cpus, a unit's CPUAffinity), which may be fewer than the machine's.
// More I/O threads than that would only take turns on them.
unsigned usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct HttpServer::State {
    // Declared before the I/O objects: sessions destroyed with them unregister here.
    Connections connections;

    ServerOptions options;
    std::vector<std::unique_ptr<net::io_context>> contexts;  // one per I/O thread
    // The listener, the signals and the reactor's record of each new socket live
    // on a thread of their own. Those records outlive their connections (the
    // reactor keeps them for reuse), so made among the connections' own memory
    // they would pin it: after a crowd of connections has gone, the memory of the
    // I/O threads can be given back whole.
    net::io_context accept_context{1};
    std::optional<net::basic_signal_set<IoExecutor>> signals;
    // The threads for the blocking work of routes that wait (child processes).
    net::thread_pool waiting_pool;
    RunBlocking run_blocking = [this](std::function<void()> work) { net::post(waiting_pool, std::move(work)); };
    std::shared_ptr<LiveSettings> settings;
    std::optional<PasswordChecks> password_checks;  // made with a web configuration
    SessionShared shared;
    std::vector<std::unique_ptr<Listener>> listeners;

    State(const Router& router, ServerOptions o)
        : options(std::move(o)),
          waiting_pool(options.waiting_threads),
          settings(options.live_settings ? options.live_settings
                                         : std::make_shared<LiveSettings>(options.tls, options.access)),
          shared{router, run_blocking, connections, *settings} {
        if (options.live_settings || settings->current()->access)
            shared.password_checks = &password_checks.emplace(std::min(kPasswordCheckThreads, usable_cores()));
        const unsigned count = options.io_threads ? options.io_threads : usable_cores();
        for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
        if (options.listen.empty()) options.listen.emplace_back();
        for (const auto& address : options.listen)
            listeners.push_back(std::make_unique<Listener>(
                accept_context, address, contexts, [this](TcpSocket socket) { start_session(std::move(socket), shared); }));
    }
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, std::move(options))) {
    auto& s = *state_;
    if (s.options.stop_on_signals) {
        s.signals.emplace(s.accept_context.get_executor(), SIGINT, SIGTERM);
        s.signals->async_wait([this](boost::system::error_code ec, int) {
            if (!ec) stop();
        });
    }
}

HttpServer::~HttpServer() {
    if (state_->password_checks) state_->password_checks->stop();
    state_->waiting_pool.stop();
    state_->waiting_pool.join();
}

std::uint16_t HttpServer::port() const {
    return state_->listeners.front()->port();
}

void HttpServer::stop() {
    state_->connections.request_stop();
}

void HttpServer::run() {
    auto& s = *state_;
    for (auto& listener : s.listeners) {
        core::logger().info("Listening on {}://{}", s.settings->current()->tls ? "https" : "http",
                            listener->local_address());
        listener->start();
    }
    // Keeps the I/O threads running while answers are still being made on the
    // waiting pool, after the listener and idle connections are gone.
    std::vector<net::executor_work_guard<IoExecutor>> work;
    std::vector<std::thread> threads;
    for (auto& context : s.contexts) {
        work.push_back(net::make_work_guard(*context));
        threads.emplace_back([&context] { context->run(); });
    }
    auto accept_work = net::make_work_guard(s.accept_context);
    std::thread accept_thread([&s] { s.accept_context.run(); });

    s.connections.wait_for_stop_request();
    core::logger().info("Shutting down");
    net::post(s.accept_context, [&s] {
        for (auto& listener : s.listeners) listener->close();
        boost::system::error_code ignored;
        if (s.signals) s.signals->cancel(ignored);
    });
    s.connections.shut_down_all(kShutdownGrace);

    s.accept_context.stop();
    accept_thread.join();
    for (auto& context : s.contexts) context->stop();
    for (auto& thread : threads) thread.join();
}

}  // namespace nimbrel::http
