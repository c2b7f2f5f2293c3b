#pragma once

#include "core/metrics_text.hpp"
#include "statefiles/section_map.hpp"

#include <vector>

// The state files' figures as metric families, from their sections. The disks
// and shares are those the JSON routes list, named as they name them; sizes
// are the files' KiB as bytes.

// nimbrel_cpu_usage_ratio{cpu}: each section's host / 100. A host that is not a
// whole number throws std::invalid_argument, as the CPU route fails on it.
std::vector<MetricFamily> cpu_families(const SectionMap& cpuload);

// nimbrel_disk_{size,used,free}_bytes, _temperature_celsius (only where temp is
// a whole number), _errors, _ok, _info{disk,model,status}.
std::vector<MetricFamily> disk_families(const SectionMap& disks);

// nimbrel_share_{size,used,free}_bytes. Throws std::overflow_error where the
// share route fails on a size beyond the 64-bit range.
std::vector<MetricFamily> share_families(const SectionMap& shares);
