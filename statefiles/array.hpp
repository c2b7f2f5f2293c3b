#pragma once

#include "core/sampler.hpp"
#include "statefiles/handlers.hpp"

#include <string>

namespace nimbrel::statefiles {

// The counters the sampler keeps of each disk, in this order.
enum DiskCounter { kDiskReads, kDiskWrites };

// GET /api/array: the disks the disk routes list, in the file's order and by
// the names they answer, each with its sleep, temperature (none while it
// sleeps or without a whole number), the reads and writes the NAS system
// counts and their rates over the sampler's last interval (`rates`, of the
// source disks_sampler_source makes), its status and errors. Reads only the
// state file: nothing here touches a disk, so none is woken. The file's
// failures are the disk routes' (404 missing, 500 unreadable).
std::string get_array(const std::string& state_dir, const core::ReadingPair& rates);

// The sampler's source "disks": each disk's reads and writes from the state file.
core::SamplerSource disks_sampler_source(std::string state_dir);

}  // namespace nimbrel::statefiles
