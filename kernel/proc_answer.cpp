#include "kernel/proc_answer.hpp"

#include "core/http_error.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "core/utf8.hpp"
#include "kernel/proc_file.hpp"

#include <stdexcept>

JsonValue answer_from_proc_file(const std::string& path, std::string_view failure_detail,
                                const std::function<JsonValue(std::string_view)>& parse) {
    try {
        std::string text = read_proc_file(path);
        if (auto bad = find_invalid_utf8(text); bad != std::string_view::npos)
            throw std::runtime_error("'utf-8' codec can't decode byte at position " + std::to_string(bad));
        return parse(text);
    } catch (const FileNotFound&) {
        throw HttpError(500, std::string(failure_detail));
    } catch (const std::exception& e) {
        logger().error("{}: {}", failure_detail, e.what());
        throw HttpError(500, std::string(failure_detail));
    }
}
