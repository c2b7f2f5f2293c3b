#include "app/app_info.hpp"
#include "app/command_line.hpp"
#include "app/routes.hpp"
#include "app/service.hpp"
#include "app/web_config.hpp"
#include "containers/engine/socket_access.hpp"
#include "core/log.hpp"
#include "http/dispatch.hpp"
#include "http/memory_policy.hpp"
#include "http/server.hpp"

#include <cstdlib>
#include <stdexcept>
#include <sys/resource.h>
#include <system_error>

namespace nimbrel::app {

int run_service(const std::vector<std::string>& args, Sources sources) {
    core::logger();
    app::CommandLine command_line;
    if (int status = app::handle_command_line(args, command_line); status >= 0) return status;
    http::ServerOptions options;
    try {
        options.listen = app::listen_addresses(command_line);
    } catch (const std::invalid_argument& e) {
        core::logger().error("{}", e.what());
        core::logger().flush();
        return 1;
    }
    auto config_failure = [&](const http::ConfigError& e) {
        core::logger().error("Web configuration file {}: {}{}{}", command_line.web_config_file, app::one_line(e.field),
                             e.field.empty() ? "" : ": ", app::one_line(e.what()));
        core::logger().flush();
        return 1;
    };
    if (!command_line.web_config_file.empty()) {
        // Read now (a bad file stops the start), then again whenever its files change.
        const std::string& path = command_line.web_config_file;
        try {
            options.live_settings = std::make_shared<http::LiveSettings>(
                path,
                [path] {
                    auto config = app::read_web_config(path);
                    return http::WebFiles{std::move(config.tls), std::move(config.access)};
                },
                app::config_error_of, [config_failure](const http::ConfigError& e) { config_failure(e); });
        } catch (const http::ConfigError& e) {
            return config_failure(e);
        }
    }

    // Each connection is a descriptor: take the hard limit, as a busy dashboard may need it.
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    http::MemoryPolicy::keep_freed_memory();
    core::raise_log_threshold();
    // The routes start the sampler (and through the history the container figures): only for a
    // service that is to run, not for --help, --version or a start refused.
    // The metrics read the Docker daemon's API on the socket the docker tool would use.
    sources.docker_api = containers::docker_endpoint(std::getenv("DOCKER_HOST"));
    http::Router router = http::make_router(app::make_routes(sources), app::kApiInfo);
    try {
        http::HttpServer server(router, std::move(options));
        // Once the server is made (a bad certificate stops the start first): a socket that is there
        // but refuses the service, say at once which group it needs; no socket (no Docker) is no
        // failure, say once that the container figures wait for one.
        if (sources.docker_api.failure.empty() && !sources.docker_api.socket_path.empty()) {
            containers::report_socket_refusal_once(sources.docker_api.socket_path);
            containers::report_socket_absence(sources.docker_api.socket_path);
        }
        server.run();
        // Handlers still waiting on a child process past the grace time are not waited for.
        core::logger().flush();
        std::_Exit(0);
    } catch (const http::ConfigError& e) {
        return config_failure(e);
    } catch (const http::ListenError& e) {
        core::logger().error("Cannot listen on {}: {}", e.address, e.code().message());
        return 1;
    } catch (const std::system_error& e) {
        core::logger().error("Cannot start: {}", e.what());
        return 1;
    }
}

}  // namespace nimbrel::app
