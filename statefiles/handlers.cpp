#include "statefiles/handlers.hpp"

#include "core/http_error.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/ini_scanner.hpp"
#include "statefiles/summaries.hpp"

namespace nimbrel::statefiles {

namespace {

// The file's sections, as views into this thread's copy of it.
const ScannedText& state_file(const std::string& state_dir, std::string_view file_name) {
    return read_state_file(state_file_path(state_dir, file_name));
}

Summaries<DiskSummary> disks(const std::string& state_dir) {
    return clean_names(extract_disks_summary(state_file(state_dir, kDisksFile)));
}

Summaries<ShareSummary> shares(const std::string& state_dir) {
    return clean_names(extract_shares_summary(state_file(state_dir, kSharesFile)));
}

// The summary of that name; none is HttpError 404 "{kind} {name} not found", not logged.
template <typename Summary>
std::string named(const Summaries<Summary>& all, const std::string& name, const char* kind) {
    const Summary* summary = all.find(name);
    if (!summary) throw core::HttpError(404, std::string(kind) + " " + name + " not found");
    return summary_json(*summary);
}

}  // namespace

std::string get_cpu(const std::string& state_dir) {
    return summaries_json(extract_cpu_summary(state_file(state_dir, kCpuFile)));
}

std::string get_disks(const std::string& state_dir) {
    return summaries_json(disks(state_dir));
}

std::string get_disk(const std::string& disk_id, const std::string& state_dir) {
    return named(disks(state_dir), disk_id, "Disk");
}

std::string get_shares(const std::string& state_dir) {
    return summaries_json(shares(state_dir));
}

std::string get_share(const std::string& share_name, const std::string& state_dir) {
    return named(shares(state_dir), share_name, "Share");
}

}  // namespace nimbrel::statefiles
