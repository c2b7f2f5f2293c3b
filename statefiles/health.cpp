#include "statefiles/health.hpp"

#include "core/read_file.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/summaries.hpp"

#include <fmt/format.h>

#include <system_error>

namespace nimbrel::statefiles {

namespace {

bool fuller_than_allowed(std::int64_t used, std::int64_t total) {
    return total > 0 && static_cast<double>(used) / static_cast<double>(total) > kFullRatio;
}

std::string full_text(std::int64_t used, std::int64_t total) {
    return fmt::format("{:.1f} % full (over {:g} %)", static_cast<double>(used) / static_cast<double>(total) * 100,
                       kFullRatio * 100);
}

void add_disk_problems(std::vector<HealthProblem>& out, const Summaries<DiskSummary>& disks) {
    for (const auto& [name, disk] : clean_names(disks)) {
        auto add = [&out, name = std::string(name)](std::string problem) {
            out.push_back({"disk", name, std::move(problem)});
        };
        if (disk.status != "DISK_OK")
            add(disk.status.empty() ? std::string("has no status") : "status is " + std::string(disk.status));
        if (disk.errors != 0) add(fmt::format("{} error{}", disk.errors, disk.errors == 1 ? "" : "s"));
        if (disk.temperature && *disk.temperature > kHotDiskCelsius)
            add(fmt::format("temperature is {} °C (over {} °C)", *disk.temperature, kHotDiskCelsius));
        if (fuller_than_allowed(disk.used_space, disk.total_space)) add(full_text(disk.used_space, disk.total_space));
    }
}

void add_share_problems(std::vector<HealthProblem>& out, const Summaries<ShareSummary>& shares) {
    for (const auto& [name, share] : clean_names(shares))
        if (fuller_than_allowed(share.used_space, share.total_space))
            out.push_back({"share", std::string(name), full_text(share.used_space, share.total_space)});
}

// Reads one state file and hands it to `judge`; a failure of either is the file's problem.
template <typename Judge>
void judge_file(std::vector<HealthProblem>& out, const std::string& state_dir, const char* file_name, Judge judge) {
    auto add = [&](std::string problem) { out.push_back({"file", file_name, std::move(problem)}); };
    try {
        judge(scan_state_file(state_file_path(state_dir, file_name)));
    } catch (const core::FileNotFound&) {
        add("file not found");
    } catch (const core::FileError& e) {
        add("cannot be read: " + std::system_category().message(e.error_number));
    } catch (const std::exception& e) {
        add(std::string("cannot be read: ") + e.what());
    }
}

}  // namespace

HealthVerdict health_verdict(const std::string& state_dir) {
    HealthVerdict verdict;
    auto& problems = verdict.problems;
    // Each scan's views last until the thread's next one: each file is judged before the next is read.
    judge_file(problems, state_dir, "disks.ini",
               [&](const ScannedText& text) { add_disk_problems(problems, extract_disks_summary(text)); });
    judge_file(problems, state_dir, "shares.ini",
               [&](const ScannedText& text) { add_share_problems(problems, extract_shares_summary(text)); });
    judge_file(problems, state_dir, "cpuload.ini", [](const ScannedText& text) { extract_cpu_summary(text); });
    return verdict;
}

}  // namespace nimbrel::statefiles
