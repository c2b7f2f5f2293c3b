#include "statefiles/handlers.hpp"

#include "core/http_error.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/ini_scanner.hpp"
#include "statefiles/summaries.hpp"

namespace {

SectionMap read_state_file(const std::string& state_dir, const char* file_name) {
    std::string path = state_dir;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    return parse_ini_file(path + file_name, kSectionPattern);
}

JsonObject disks(const std::string& state_dir) {
    return clean_names(extract_disks_summary(read_state_file(state_dir, "disks.ini")));
}

JsonObject shares(const std::string& state_dir) {
    return clean_names(extract_shares_summary(read_state_file(state_dir, "shares.ini")));
}

}  // namespace

JsonValue get_cpu(const std::string& state_dir) {
    return extract_cpu_summary(read_state_file(state_dir, "cpuload.ini"));
}

JsonValue get_disks(const std::string& state_dir) {
    return disks(state_dir);
}

JsonValue get_disk(const std::string& disk_id, const std::string& state_dir) {
    JsonObject all = disks(state_dir);
    auto it = all.find(disk_id);
    if (it == all.end()) throw HttpError(404, "Disk " + disk_id + " not found");
    return it->value();
}

JsonValue get_shares(const std::string& state_dir) {
    return shares(state_dir);
}

JsonValue get_share(const std::string& share_name, const std::string& state_dir) {
    JsonObject all = shares(state_dir);
    auto it = all.find(share_name);
    if (it == all.end()) throw HttpError(404, "Share " + share_name + " not found");
    return it->value();
}
