#include "statefiles/ini_file.hpp"

#include "core/http_error.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "statefiles/ini_scanner.hpp"

#include <stdexcept>

SectionMap parse_ini_file(const std::string& file_path, std::string_view pattern) {
    const std::string file_name = file_path.substr(file_path.rfind('/') + 1);
    try {
        if (pattern != kSectionPattern)
            throw std::invalid_argument("unsupported section pattern: " + std::string(pattern));
        return parse_ini_text(read_whole_file(file_path));
    } catch (const FileNotFound&) {
        logger().error("File {} not found", file_path);
        throw HttpError(404, file_name + " file not found");
    } catch (const std::exception& e) {
        logger().error("Error reading {} file: {}", file_name, e.what());
        throw HttpError(500, "Error reading " + file_name + " file");
    }
}
