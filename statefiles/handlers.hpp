#pragma once

#include <string>

namespace nimbrel::statefiles {

// Where the NAS system keeps its state files.
inline constexpr const char* kStateFileDir = "/var/local/arraymgr/";

// Each handler reads its state file from `state_dir` afresh and gives its
// answer's JSON text, written from the file's text, or the same kept from the
// last time the file had these bytes. A missing or unreadable file is the
// reader's HttpError 404 or 500; a name that is not there is HttpError 404
// without a log line.
std::string get_cpu(const std::string& state_dir = kStateFileDir);
std::string get_disks(const std::string& state_dir = kStateFileDir);
std::string get_disk(const std::string& disk_id, const std::string& state_dir = kStateFileDir);
std::string get_shares(const std::string& state_dir = kStateFileDir);
std::string get_share(const std::string& share_name, const std::string& state_dir = kStateFileDir);

}  // namespace nimbrel::statefiles
