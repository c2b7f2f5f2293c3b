#pragma once

#include "app/routes.hpp"

namespace nimbrel::testing {

// Fills `sources.history` with `hours` of made-up readings, at the sampling
// step, ending at the sources' clocks' now: the series the service would keep
// for the subjects its sources have now (disks, shares, interfaces, sensors),
// plus `containers` made-up running containers once a minute. The shapes are
// those of a real day: a daily wave, disks asleep for some hours, a parity
// check's reads, a network peak, a container whose memory climbs.
void fill_history(const app::Sources& sources, double hours, int containers = 0);

}  // namespace nimbrel::testing
