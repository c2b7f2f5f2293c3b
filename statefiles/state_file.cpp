/*
 * Reads a state file and scans it into sections and entries, given out as a shared, memoized
 * result. scan lets failures through as thrown; scan_reported wraps it and turns them into a
 * logged HTTP error.
 */
#include "statefiles/state_file.hpp"

#include "core/http_error.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "statefiles/ini_file.hpp"

namespace nimbrel::statefiles {

namespace {

// Within a catch block: the failure being handled, of reading `file_path`,
// logged and thrown as the routes answer it.
[[noreturn]] void report_state_file_failure(const std::string& file_path) {
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole path is the name.
    const std::string file_name = file_path.substr(file_path.rfind('/') + 1);
    try {
        // Thrown again only to sort it by type; an exception not derived from std::exception
        // leaves unchanged.
        throw;
    } catch (const core::FileNotFound&) {
        core::logger().error("File {} not found", file_path);
        throw core::HttpError(404, file_name + " file not found");
    } catch (const std::exception& e) {
        core::logger().error("Error reading {} file: {}", file_name, e.what());
        throw core::HttpError(500, "Error reading " + file_name + " file");
    }
}

}  // namespace

StateFile::StateFile(const std::string& state_dir, std::string_view file_name)
    : path_(state_file_path(state_dir, file_name)) {}

std::shared_ptr<const StateFileScan> StateFile::scan() const {
    return memo_.get(read_state_file_bytes(path_), [](std::string_view bytes) {
        StateFileScan fresh;
        // The scan's views point into these texts. Held by pointer, they stay put when `fresh`
        // moves; a short std::string moved itself would leave views dangling.
        auto texts = std::make_unique<StateFileScan::Texts>();
        texts->bytes = bytes;
        scan_ini_text(texts->bytes, texts->lf_text, fresh.scanned);
        fresh.texts = std::move(texts);
        return fresh;
    });
}

std::shared_ptr<const StateFileScan> StateFile::scan_reported() const {
    try {
        return scan();
    } catch (...) {
        report_state_file_failure(path_);
    }
}

StateFiles::StateFiles(const std::string& state_dir)
    : cpu(state_dir, kCpuFile), disks(state_dir, kDisksFile), shares(state_dir, kSharesFile) {}

}  // namespace nimbrel::statefiles
