#include "app/app_info.hpp"
#include "app/command_line.hpp"
#include "app/routes.hpp"
#include "containers/socket_access.hpp"
#include "core/log.hpp"
#include "http/dispatch.hpp"
#include "http/server.hpp"

#include <cstdlib>
#include <malloc.h>
#include <sys/resource.h>
#include <system_error>

int main(int argc, char* argv[]) {
    logger();
    // The metrics read the Docker daemon's API on the socket the docker tool would use.
    Sources sources;
    sources.docker_api = docker_endpoint(std::getenv("DOCKER_HOST"));
    Router router = make_router(make_routes(sources), kApiInfo);

    CommandLine command_line;
    if (int status = handle_command_line({argv + 1, argv + argc}, command_line); status >= 0) return status;

    // Each connection is a descriptor: take the hard limit, as a busy dashboard may need it.
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A scrape's few hundred KiB of text and file buffers, freed at the top of a thread's heap,
    // would be handed back to the system after every answer and faulted in again for the next
    // (half of a scrape's time). Keep up to 1 MiB free; the server still trims after a crowd.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    raise_log_threshold();
    // A socket that is there but refuses the service: say at once which group it needs.
    if (sources.docker_api.failure.empty()) report_socket_refusal_once(sources.docker_api.socket_path);
    try {
        HttpServer server(router, {.port = static_cast<std::uint16_t>(command_line.port)});
        server.run();
        // Handlers still waiting on a child process past the grace time are not waited for.
        logger().flush();
        std::_Exit(0);
    } catch (const std::system_error& e) {
        logger().error("Cannot listen on 0.0.0.0:{}: {}", command_line.port, e.code().message());
        return 1;
    }
}
