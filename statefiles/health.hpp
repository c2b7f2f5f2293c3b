#pragma once

#include "statefiles/state_file.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel::statefiles {

// The thresholds of the shipped alert rules (packaging/prometheus/nimbrel-alerts.yml):
// the health verdict and the rules flag the same disks and shares.
inline constexpr std::int64_t kHotDiskCelsius = 50;  // a disk hotter than this is a problem
inline constexpr double kFullRatio = 0.9;            // a disk or share fuller than this (used / size)

// One thing that is wrong, said for a person.
struct HealthProblem {
    std::string kind;     // "disk", "share" or "file"
    std::string name;     // the disk or share as the routes name it, or the state file's name
    std::string problem;  // "status is DISK_DSBL", "3 errors", "file not found", ...
    bool operator==(const HealthProblem&) const = default;
};

// Healthy when there is no problem.
struct HealthVerdict {
    std::vector<HealthProblem> problems;
    bool healthy() const { return problems.empty(); }
};

using HealthProblems = std::vector<HealthProblem>;

// The health verdict of the state files, read afresh on every call: a disk
// whose status is not DISK_OK, that has errors, is hotter than kHotDiskCelsius
// or fuller than kFullRatio; a share fuller than kFullRatio; a state file that
// is missing or cannot be read. In the order of disks.ini (each disk's problems
// in the order above), shares.ini, cpuload.ini, a file's problem standing in
// for what it holds. Nothing is logged: the verdict itself says what failed.
// While the three files have the bytes a verdict was made from, that verdict
// (the same object) is given again: a file's problems are judged only when its
// bytes changed, and one that cannot be read is judged anew each time. Called
// from any thread.
class HealthJudge {
public:
    explicit HealthJudge(std::shared_ptr<const StateFiles> files);
    std::shared_ptr<const HealthVerdict> verdict() const;

private:
    std::shared_ptr<const StateFiles> files_;
    mutable ScanMemo<HealthProblems> disks_, shares_, cpu_;
    mutable core::Memo<HealthVerdict, std::array<std::shared_ptr<const HealthProblems>, 3>> verdict_;
};

}  // namespace nimbrel::statefiles
