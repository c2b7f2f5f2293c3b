// The readers of the docker tool's output on any bytes: no crash, and every
// record they make has the seven string members.
#include "containers/tool/docker_output.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

using namespace nimbrel::core;
using namespace nimbrel::containers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        std::string_view text = strip_white_space(as_utf8(bytes, "output"));
        if (!text.empty()) {
            JsonValue records = read_stats_lines(text);
            for (const auto& record : records.as_array()) {
                const auto& object = record.as_object();
                if (object.size() != 7) std::abort();
                for (const auto& member : object)
                    if (!member.value().is_string()) std::abort();
            }
        }
    } catch (const std::runtime_error&) {
        // not UTF-8, or a line of fewer than seven fields
    }
    boost::json::error_code ec;
    JsonValue info = boost::json::parse(bytes, ec);
    if (!ec && info.is_object()) {
        JsonValue summary = summarize_docker_info(info.as_object());
        if (summary.as_object().size() != 3 || summary.at("containers").as_object().size() != 4) std::abort();
    }
    return 0;
}
