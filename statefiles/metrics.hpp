#pragma once

#include "core/metrics_text.hpp"
#include "statefiles/summaries.hpp"

#include <vector>

// The state files' figures as metric families, from the summaries the JSON
// routes answer. The disks and shares are those the routes list, named as
// they name them; sizes are the files' KiB as bytes.

// nimbrel_cpu_usage_ratio{cpu}: each section's usage / 100.
std::vector<MetricFamily> cpu_families(const Summaries<CpuSummary>& cpus);

// nimbrel_disk_{size,used,free}_bytes, _temperature_celsius (only where temp is
// a whole number), _errors, _ok, _info{disk,model,status}; names cleaned.
std::vector<MetricFamily> disk_families(const Summaries<DiskSummary>& disks);

// nimbrel_share_{size,used,free}_bytes; names cleaned.
std::vector<MetricFamily> share_families(const Summaries<ShareSummary>& shares);
