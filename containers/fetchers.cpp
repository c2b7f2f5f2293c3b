/*
 * Runs the docker tool and turns what it prints into JSON, with failures reported as HttpError
 * 500. Both fetches run under the time and output limits of the DockerTool they are given, and
 * both take any text on the error stream as a failure, even when there is output too. The stats
 * fetch converts an exceeded limit and lets the runner's other exceptions pass, while nothing but
 * an HttpError leaves the info fetch.
 */
#include "containers/fetchers.hpp"

#include "containers/docker_output.hpp"
#include "containers/runner.hpp"
#include "core/http_error.hpp"
#include "core/log.hpp"

#include <boost/json/parse.hpp>

#include <vector>

namespace {

// The last argument keeps its double quotes: with no shell to remove them,
// docker prints them around every line.
const std::vector<std::string> kStatsArguments = {
    "stats", "--no-stream", "--format",
    "\"{{.Container}},{{.Name}},{{.CPUPerc}},{{.MemUsage}},{{.NetIO}},{{.BlockIO}},{{.PIDs}}\""};
const std::vector<std::string> kInfoArguments = {"info", "--format", "{{json .}}"};

constexpr std::string_view kStatsFailure = "Error retrieving Docker container information";
constexpr std::string_view kInfoFailure = "Error retrieving Docker info";

RunLimits limits_of(const DockerTool& docker) {
    return {docker.time_limit, docker.output_limit};
}

JsonValue read_info(const DockerTool& docker) {
    RunResult result = run_command(docker.program, kInfoArguments, limits_of(docker));
    if (!result.err.empty()) {
        std::string_view error = as_utf8(result.err, "docker info's error stream");
        logger().error("Error executing docker info: {}", error);
        throw HttpError(500, std::string(kInfoFailure));
    }
    std::string_view text = as_utf8(result.out, "docker info's output");
    boost::system::error_code ec;
    JsonValue info = boost::json::parse(text, ec);
    if (ec) {
        logger().error("Error decoding JSON response from docker info");
        throw HttpError(500, std::string(kInfoFailure) + ": JSON decoding error");
    }
    // Valid JSON such as `[]` or `null` gets this far; fetch_docker_info answers it as an
    // unexpected error, not as a decoding one.
    if (!info.is_object()) throw std::runtime_error("docker info printed JSON that is not an object");
    return summarize_docker_info(info.get_object());
}

}  // namespace

JsonValue fetch_docker_stats(const DockerTool& docker) {
    // Declared outside the try so that the output outlives it: the views taken below may point
    // into it.
    RunResult result;
    try {
        result = run_command(docker.program, kStatsArguments, limits_of(docker));
    } catch (const RunLimitExceeded& e) {
        logger().error("Error executing docker stats: {}", e.what());
        throw HttpError(500, std::string(kStatsFailure));
    }
    if (!result.err.empty()) {
        std::string_view error = as_utf8(result.err, "docker stats' error stream");
        logger().error("Error executing docker stats: {}", error);
        throw HttpError(500, std::string(kStatsFailure));
    }
    std::string_view text = strip_white_space(as_utf8(result.out, "docker stats' output"));
    // Without a running container there are no lines to read: that is an empty list, not an error.
    if (text.empty()) return JsonArray();
    return read_stats_lines(text);
}

JsonValue fetch_docker_info(const DockerTool& docker) {
    try {
        return read_info(docker);
    } catch (const HttpError&) {
        // Must stay ahead of the handlers below, which would log the failure a second time and
        // replace the text read_info chose.
        throw;
    } catch (const RunnerFailure& e) {
        // The runner's own failures, a time-out included; a refused start is not one.
        std::string text = std::string(kInfoFailure) + ": " + e.what();
        logger().error("{}", text);
        throw HttpError(500, text);
    } catch (const std::exception& e) {
        logger().error("Unexpected error retrieving Docker info: {}", e.what());
        throw HttpError(500, "Unexpected error retrieving Docker info");
    } catch (...) {
        logger().error("Unexpected error retrieving Docker info: unknown failure");
        throw HttpError(500, "Unexpected error retrieving Docker info");
    }
}
