#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::containers {

// The docker command-line tool, found through PATH.
inline constexpr std::string_view kDockerProgram = "docker";
// How long one run of the tool may take before it is killed. "docker stats
// --no-stream" needs a couple of seconds to sample every container and "docker
// info" usually well under one; both hang as long as the daemon does not answer.
// Past this limit the request fails instead of holding the cache's waiters.
inline constexpr auto kDockerTimeLimit = std::chrono::seconds(30);
// What one stream of one run may hold. Far above what either command prints
// (a few hundred bytes per container); a runaway child cannot fill memory.
inline constexpr std::size_t kDockerOutputLimit = 64 * 1024 * 1024;

// How to run the tool; the defaults are the service's, tests supply a fake.
struct DockerTool {
    std::string program = std::string(kDockerProgram);
    std::chrono::milliseconds time_limit = kDockerTimeLimit;
    std::size_t output_limit = kDockerOutputLimit;
};

// The array of container records from "docker stats --no-stream --format ...".
// Text on the error stream, a time-out or an output over the limit: logged once,
// then HttpError 500 "Error retrieving Docker container information". Every other
// failure (docker missing, a short line, a stream that is not UTF-8) escapes
// unlogged as an internal error.
core::JsonValue fetch_docker_stats(const DockerTool& docker = {});

// The daemon summary from "docker info --format {{json .}}". Every failure is
// logged once and answered HttpError 500; a daemon the tool could not reach
// (text in the answer's ServerErrors) is one.
core::JsonValue fetch_docker_info(const DockerTool& docker = {});

}  // namespace nimbrel::containers
