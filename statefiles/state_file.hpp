#pragma once

#include "core/memo.hpp"
#include "statefiles/ini_scanner.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace nimbrel::statefiles {

// One scan of a state file's bytes: its sections and entries, as views into
// the text it owns (the bytes, or their LF form when a line end was rewritten).
struct StateFileScan {
    struct Texts {
        std::string bytes;
        std::string lf_text;
    };
    std::unique_ptr<const Texts> texts;  // on the heap: the views stay where they point
    ScannedText scanned;
};

// One state file of the state directory. Every use reads the file afresh; the
// scan of its last bytes is remembered, so that while the NAS system leaves
// the file as it is, every asker (the routes, the health verdict, the metric
// families, the array, the sampler) gets that same scan without scanning
// again: a value made from a scan may be remembered with the scan's pointer.
// Called from any thread.
class StateFile {
public:
    StateFile(const std::string& state_dir, std::string_view file_name);
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // The scan of the file's bytes now. A failure is the file reader's
    // FileNotFound or FileError, or std::invalid_argument for bytes that are
    // not UTF-8; nothing is logged.
    std::shared_ptr<const StateFileScan> scan() const;

    // The same, a failure logged and thrown as the routes answer it. A missing
    // file (or directory on its path, or a dangling link) is logged "File
    // {file_path} not found" and thrown as HttpError 404 "{file_name} file not
    // found"; every other failure is logged "Error reading {file_name} file: {e}"
    // and thrown as HttpError 500 "Error reading {file_name} file".
    std::shared_ptr<const StateFileScan> scan_reported() const;

private:
    std::string path_;
    mutable core::Memo<StateFileScan> memo_;
};

// The state files of one state directory, as the wiring owns them.
struct StateFiles {
    explicit StateFiles(const std::string& state_dir);
    StateFile cpu;
    StateFile disks;
    StateFile shares;
};

// A value made from a state file's scan, remembered while the scan is the same.
template <typename Value>
using ScanMemo = core::Memo<Value, std::shared_ptr<const StateFileScan>>;

}  // namespace nimbrel::statefiles
