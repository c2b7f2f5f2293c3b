#pragma once

#include "core/metrics_text.hpp"
#include "statefiles/state_file.hpp"

#include <memory>

#include <string>

namespace nimbrel::statefiles {

// The state files' sources of a scrape, each reading its file afresh (without
// a log line of its own: the scrape reports a failing source) and writing its
// families from the summaries the JSON routes answer, again only when the
// file's bytes changed. The
// disks and shares are those the routes list, named as they name them; sizes
// are the files' KiB as bytes.

// nimbrel_cpu_usage_ratio{cpu}: each section's usage / 100.
core::Collector cpu_collector(std::shared_ptr<const StateFiles> files);

// nimbrel_disk_{size,used,free}_bytes, _temperature_celsius (only where temp is
// a whole number), _errors, _ok, _spun_down, _reads_total and _writes_total
// (each where the file gives it), _info{disk,model,status}.
core::Collector disks_collector(std::shared_ptr<const StateFiles> files);

// nimbrel_share_{size,used,free}_bytes.
core::Collector shares_collector(std::shared_ptr<const StateFiles> files);

}  // namespace nimbrel::statefiles
