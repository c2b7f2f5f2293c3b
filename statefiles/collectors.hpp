#pragma once

#include "statefiles/summaries.hpp"

#include <string>

// The state files' figures as metric families, written from the summaries
// the JSON routes answer. The disks and shares are those the routes list,
// named as they name them; sizes are the files' KiB as bytes.

// nimbrel_cpu_usage_ratio{cpu}: each section's usage / 100.
void append_cpu_metrics(std::string& out, const Summaries<CpuSummary>& cpus);

// nimbrel_disk_{size,used,free}_bytes, _temperature_celsius (only where temp is
// a whole number), _errors, _ok, _info{disk,model,status}; names cleaned.
void append_disk_metrics(std::string& out, const Summaries<DiskSummary>& disks);

// nimbrel_share_{size,used,free}_bytes; names cleaned.
void append_share_metrics(std::string& out, const Summaries<ShareSummary>& shares);
