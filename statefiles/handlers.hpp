#pragma once

#include "statefiles/state_file.hpp"

#include <memory>
#include <string>

namespace nimbrel::statefiles {

// Where the NAS system keeps its state files.
inline constexpr const char* kStateFileDir = "/var/local/arraymgr/";

struct Answers;

// The CPU, disk and share routes. Each reads its state file afresh and gives
// its answer's JSON text, written from the file's scan, or the same remembered
// from the last time the file had these bytes. A missing or unreadable file is
// HttpError 404 or 500 (StateFile::scan_reported); a name that is not there is
// HttpError 404 without a log line. Called from any thread.
class StateFileRoutes {
public:
    explicit StateFileRoutes(std::shared_ptr<const StateFiles> files);
    ~StateFileRoutes();

    std::string get_cpu() const;
    std::string get_disks() const;
    std::string get_disk(const std::string& disk_id) const;
    std::string get_shares() const;
    std::string get_share(const std::string& share_name) const;

private:
    std::shared_ptr<const StateFiles> files_;
    std::shared_ptr<const Answers> disks() const;
    std::shared_ptr<const Answers> shares() const;

    mutable ScanMemo<std::string> cpu_;
    mutable ScanMemo<Answers> disks_;
    mutable ScanMemo<Answers> shares_;
};

}  // namespace nimbrel::statefiles
