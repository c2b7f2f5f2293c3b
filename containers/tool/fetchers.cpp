/*
 * Runs the docker tool and turns its output into JSON, or its failures into HttpError 500. Both
 * fetchers start the tool through run_command, take text on the error stream as failure, check the
 * output as UTF-8 and pass it to the readers in docker_output. They differ in what may escape:
 * fetch_docker_stats translates only the failures it expects, while fetch_docker_info wraps
 * read_info in handlers that translate the rest too.
 */
#include "containers/tool/fetchers.hpp"

#include "containers/tool/docker_output.hpp"
#include "containers/tool/runner.hpp"
#include "core/http_error.hpp"
#include "core/log.hpp"

#include <boost/json/parse.hpp>

#include <vector>

namespace nimbrel::containers {

namespace {

// The last argument keeps its double quotes: with no shell to remove them,
// docker prints them around every line.
const std::vector<std::string> kStatsArguments = {
    "stats", "--no-stream", "--format",
    "\"{{.Container}},{{.Name}},{{.CPUPerc}},{{.MemUsage}},{{.NetIO}},{{.BlockIO}},{{.PIDs}}\""};
// The template contains a space but is one argument; with no shell to split it, it needs no
// quotes.
const std::vector<std::string> kInfoArguments = {"info", "--format", "{{json .}}"};

constexpr std::string_view kStatsFailure = "Error retrieving Docker container information";
constexpr std::string_view kInfoFailure = "Error retrieving Docker info";

RunLimits limits_of(const DockerTool& docker) {
    return {docker.time_limit, docker.output_limit};
}

// The texts of the answer's ServerErrors, one a line; "" when it holds none.
std::string server_errors(const core::JsonObject& info) {
    auto found = info.find("ServerErrors");
    if (found == info.end()) return {};
    std::string errors;
    auto add = [&errors](const core::JsonValue& item) {
        if (!item.is_string() || item.get_string().empty()) return;
        if (!errors.empty()) errors += '\n';
        errors += item.get_string();
    };
    // Accepts a list or a single value. Items that are not strings, or are empty, are skipped:
    // ["a", "", "b"] gives two lines, while null or [] gives "" and so counts as no error.
    if (found->value().is_array())
        for (const auto& item : found->value().get_array()) add(item);
    else
        add(found->value());
    return errors;
}

core::JsonValue read_info(const DockerTool& docker) {
    RunResult result = run_command(docker.program, kInfoArguments, limits_of(docker));
    // Text on the error stream decides, not wait_status: even a warning printed beside a usable
    // answer fails the request.
    if (!result.err.empty()) {
        std::string_view error = as_utf8(result.err, "docker info's error stream");
        core::logger().error("Error executing docker info: {}", error);
        throw core::HttpError(500, std::string(kInfoFailure));
    }
    std::string_view text = as_utf8(result.out, "docker info's output");
    boost::system::error_code ec;
    // With an error code, malformed JSON is reported through ec instead of thrown, so it gets its
    // own message rather than the caller's "Unexpected error" one.
    core::JsonValue info = boost::json::parse(text, ec);
    if (ec) {
        core::logger().error("Error decoding JSON response from docker info");
        throw core::HttpError(500, std::string(kInfoFailure) + ": JSON decoding error");
    }
    // get_object below requires an object. This exception is logged and translated by
    // fetch_docker_info.
    if (!info.is_object()) throw std::runtime_error("docker info printed JSON that is not an object");
    // Older docker tools report a daemon they cannot reach inside the answer,
    // with an empty error stream and status 0: the same failure, told otherwise.
    if (std::string errors = server_errors(info.get_object()); !errors.empty()) {
        core::logger().error("Error executing docker info: {}", errors);
        throw core::HttpError(500, std::string(kInfoFailure));
    }
    return summarize_docker_info(info.get_object());
}

}  // namespace

core::JsonValue fetch_docker_stats(const DockerTool& docker) {
    RunResult result;
    try {
        result = run_command(docker.program, kStatsArguments, limits_of(docker));
    } catch (const RunLimitExceeded& e) {
        core::logger().error("Error executing docker stats: {}", e.what());
        throw core::HttpError(500, std::string(kStatsFailure));
    }
    if (!result.err.empty()) {
        std::string_view error = as_utf8(result.err, "docker stats' error stream");
        core::logger().error("Error executing docker stats: {}", error);
        throw core::HttpError(500, std::string(kStatsFailure));
    }
    // Stripping removes the final line break, which read_stats_lines would otherwise reject as a
    // line of one field. The view points into result.out, so result must live until the records
    // are built.
    std::string_view text = strip_white_space(as_utf8(result.out, "docker stats' output"));
    // No output means no containers; read_stats_lines would throw for it.
    if (text.empty()) return core::JsonArray();
    return read_stats_lines(text);
}

core::JsonValue fetch_docker_info(const DockerTool& docker) {
    try {
        return read_info(docker);
    } catch (const core::HttpError&) {
        // read_info has already logged these. Without this clause a handler below would log them a
        // second time and replace their message.
        throw;
    } catch (const RunnerFailure& e) {
        // The runner's own failures, a time-out included; a refused start is not one.
        std::string text = std::string(kInfoFailure) + ": " + e.what();
        // The text is passed as an argument, not as the format, because braces in it would be
        // taken for placeholders.
        core::logger().error("{}", text);
        throw core::HttpError(500, text);
    } catch (const std::exception& e) {
        core::logger().error("Unexpected error retrieving Docker info: {}", e.what());
        throw core::HttpError(500, "Unexpected error retrieving Docker info");
    } catch (...) {
        core::logger().error("Unexpected error retrieving Docker info: unknown failure");
        throw core::HttpError(500, "Unexpected error retrieving Docker info");
    }
}

}  // namespace nimbrel::containers
