// The service with its history filled first, for the tests and benchmarks that
// need a day of readings at once: the same command line, plus
//   --fed-hours H         hours of made-up readings ending now (default 1)
//   --fed-containers N    made-up running containers among them (default 0)
//   --fed-fixtures DIR    read the tests' /proc and /sys fixtures ("normal") and the state files in DIR
//                         rather than the machine's own
//   --fed-docker PROGRAM  the docker program the container routes run
// Built in the test build only; never installed.
#include "app/service.hpp"
#include "tests/support/history_fill.hpp"
#include "tests/support/test_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    double hours = 1;
    int containers = 0;
    std::string fixtures_state_dir, docker;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* option) -> std::string {
            const std::string with_equals = std::string(option) + "=";
            if (arg.starts_with(with_equals)) return arg.substr(with_equals.size());
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", option);
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (arg == "--fed-hours" || arg.starts_with("--fed-hours="))
                hours = std::stod(value("--fed-hours"));
            else if (arg == "--fed-containers" || arg.starts_with("--fed-containers="))
                containers = std::stoi(value("--fed-containers"));
            else if (arg == "--fed-fixtures" || arg.starts_with("--fed-fixtures="))
                fixtures_state_dir = value("--fed-fixtures");
            else if (arg == "--fed-docker" || arg.starts_with("--fed-docker="))
                docker = value("--fed-docker");
            else
                args.push_back(arg);
        } catch (const std::exception&) {
            std::fprintf(stderr, "%s: not a number\n", arg.c_str());
            return 2;
        }
    }
    if (hours < 0 || hours > 24 || containers < 0 || containers > 10000) {
        std::fprintf(stderr, "--fed-hours is from 0 to 24, --fed-containers from 0 to 10000\n");
        return 2;
    }
    nimbrel::app::Sources sources;
    if (!fixtures_state_dir.empty()) {
        sources = proc_fixture("normal");
        sources.state_dir = fixtures_state_dir;
        if (!sources.state_dir.ends_with('/')) sources.state_dir += '/';
    }
    if (!docker.empty()) sources.docker.program = docker;
    nimbrel::testing::fill_history(sources, hours, containers);
    return nimbrel::app::run_service(args, std::move(sources));
}
