/*
 * Judges the disk, share and CPU state files and gathers what is wrong into one verdict. Each file
 * goes through judge_file, which turns a scan into a list of problems, or a failure to read or
 * parse into a single problem of the file itself. verdict() then joins the three lists. Both steps
 * are remembered, so unchanged files are neither judged nor joined again.
 */
#include "statefiles/health.hpp"

#include "core/read_file.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/summaries.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <system_error>

namespace nimbrel::statefiles {

namespace {

// A total of 0 or less counts as not full, which also avoids dividing by zero. The comparison is
// strict: a file system exactly at the limit is no problem.
bool fuller_than_allowed(std::int64_t used, std::int64_t total) {
    return total > 0 && static_cast<double>(used) / static_cast<double>(total) > kFullRatio;
}

// Call only once fuller_than_allowed has said yes, as it divides by the total unchecked. 951 used
// of 1000 reads "95.1 % full".
std::string full_text(std::int64_t used, std::int64_t total) {
    return fmt::format("{:.1f} % full (over {:g} %)", static_cast<double>(used) / static_cast<double>(total) * 100,
                       kFullRatio * 100);
}

// One disk can add several problems, in the order status, errors, temperature, space.
void add_disk_problems(std::vector<HealthProblem>& out, const Summaries<DiskSummary>& disks) {
    for (const auto& [name, disk] : clean_names(disks)) {
        auto add = [&out, name = std::string(name)](std::string problem) {
            out.push_back({"disk", name, std::move(problem)});
        };
        // An empty status is a problem too, worded apart so that the text does not end in nothing.
        if (disk.status != "DISK_OK")
            add(disk.status.empty() ? std::string("has no status") : "status is " + std::string(disk.status));
        if (disk.errors != 0) add(fmt::format("{} error{}", disk.errors, disk.errors == 1 ? "" : "s"));
        // A disk without a temperature is passed over, not reported.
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

using Problems = HealthProblems;

// The problems `judge` finds in the scan of one state file, read afresh,
// judged again only when its bytes changed; a failure of either is the file's
// problem, judged afresh each time.
template <typename Judge>
std::shared_ptr<const Problems> judge_file(ScanMemo<Problems>& memo, const StateFile& file, std::string_view file_name,
                                           Judge judge) {
    // Makes a new list each time, outside the memo. The verdict is remembered by these pointers,
    // so a failing file has it joined afresh on each call.
    auto file_problem = [&](std::string problem) {
        return std::make_shared<const Problems>(Problems{{"file", std::string(file_name), std::move(problem)}});
    };
    try {
        // The scan is taken inside the try so that a failed read becomes a problem in the verdict
        // instead of an exception for the caller.
        return memo.get(file.scan(), [&](const auto& scan) {
            Problems problems;
            judge(problems, scan->scanned);
            return problems;
        });
    } catch (const core::FileNotFound&) {
        return file_problem("file not found");
    } catch (const core::FileError& e) {
        // Gives the system's text for the error number, such as "Permission denied" for EACCES.
        return file_problem("cannot be read: " + std::system_category().message(e.error_number));
    } catch (const std::exception& e) {
        return file_problem(std::string("cannot be read: ") + e.what());
    }
}

}  // namespace

HealthJudge::HealthJudge(std::shared_ptr<const StateFiles> files) : files_(std::move(files)) {}

std::shared_ptr<const HealthVerdict> HealthJudge::verdict() const {
    // The order here is the order of problems in the verdict: disks, shares, CPU. The CPU judge
    // drops its summary and adds nothing; it runs only so that a file that cannot be extracted
    // throws and is reported.
    const std::array files{
        judge_file(disks_, files_->disks, kDisksFile,
                   [](Problems& out, const ScannedText& text) { add_disk_problems(out, extract_disks_summary(text)); }),
        judge_file(shares_, files_->shares, kSharesFile,
                   [](Problems& out, const ScannedText& text) {
                       add_share_problems(out, extract_shares_summary(text));
                   }),
        judge_file(cpu_, files_->cpu, kCpuFile,
                   [](Problems&, const ScannedText& text) { extract_cpu_summary(text); }),
    };
    // While the files' bytes stay the same, judge_file returns the same three lists, and the
    // joined verdict is reused.
    return verdict_.get(files, [](const auto& files) {
        HealthVerdict verdict;
        for (const auto& problems : files)
            verdict.problems.insert(verdict.problems.end(), problems->begin(), problems->end());
        return verdict;
    });
}

}  // namespace nimbrel::statefiles
