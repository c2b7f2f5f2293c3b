/*
 * Runs the text of a /proc file through a UTF-8 check and then the caller's parser, and turns a
 * std::exception from any of these steps into an HttpError 500.
 */
#include "kernel/proc_answer.hpp"

#include "core/http_error.hpp"
#include "core/held_file.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "core/utf8.hpp"

#include <stdexcept>

namespace nimbrel::kernel {

std::string answer_from_proc_file(const std::string& path, std::string_view failure_detail,
                                  std::string (*parse)(std::string_view)) {
    try {
        const std::string_view text = core::read_held_file(path);
        // Checked before parsing, so parse sees valid UTF-8 alone.
        if (auto bad = core::find_invalid_utf8(text); bad != std::string_view::npos)
            throw std::runtime_error("'utf-8' codec can't decode byte at position " + std::to_string(bad));
        return parse(text);
    } catch (const core::FileNotFound&) {
        // Handlers are tried in order: a missing file leaves here, before the logging one.
        throw core::HttpError(500, std::string(failure_detail));
    } catch (const std::exception& e) {
        core::logger().error("{}: {}", failure_detail, e.what());
        throw core::HttpError(500, std::string(failure_detail));
    }
}

}  // namespace nimbrel::kernel
