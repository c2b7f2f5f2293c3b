#pragma once

#include "core/sampler.hpp"
#include "statefiles/state_file.hpp"

#include <memory>
#include <string>
#include <tuple>

namespace nimbrel::statefiles {

// The counters the sampler keeps of each disk, in this order.
enum DiskCounter { kDiskReads, kDiskWrites };

struct ArrayDisks;

// GET /api/array: the disks the disk routes list, in the file's order and by
// the names they answer, each with its sleep, temperature (none while it
// sleeps or without a whole number), the reads and writes the NAS system
// counts and their rates over the sampler's last interval (`rates`, of the
// source disks_sampler_source makes), its status and errors. Reads only the
// state file: nothing here touches a disk, so none is woken. The file's
// failures are the disk routes' (404 missing, 500 unreadable). Called from any thread.
class ArrayRoute {
public:
    explicit ArrayRoute(std::shared_ptr<const StateFiles> files);
    ~ArrayRoute();
    std::string get_array(const core::ReadingPair& rates) const;

private:
    std::shared_ptr<const StateFiles> files_;
    mutable ScanMemo<ArrayDisks> memo_;
    // The answer, remembered while the disks read and the sampler's two readings are the same ones.
    using AnswerInputs = std::tuple<std::shared_ptr<const ArrayDisks>, std::shared_ptr<const core::Reading>,
                                    std::shared_ptr<const core::Reading>>;
    mutable core::Memo<std::string, AnswerInputs> answer_;
};

// The sampler's source "disks": each disk's reads and writes from the state file.
core::SamplerSource disks_sampler_source(std::shared_ptr<const StateFiles> files);

}  // namespace nimbrel::statefiles
