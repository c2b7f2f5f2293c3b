#pragma once

#include "app/routes.hpp"

namespace nimbrel::testing {

// Fills `sources.history` with `hours` of made-up readings, at the sampling
// step, ending at the sources' clocks' now: the series the service would keep
// for the subjects its sources have now (disks, shares, interfaces, sensors),
// plus `containers` made-up running containers once a minute. The shapes are
// those of a real NAS's day: a daily wave; CPU, load, the network, the CPU's
// sensors and the containers' CPU noisy at every reading; memory, the shares'
// used percent and the board's sensors moving slowly; disk temperatures whole
// degrees (as the state file gives them) that move slowly, with no reading and
// no reads or writes while a disk sleeps, half of them for hours; an array
// idle but for bursts and a parity check's reads; a network peak; containers
// read once a minute, one busy, one whose memory climbs.
void fill_history(const app::Sources& sources, double hours, int containers = 0);

}  // namespace nimbrel::testing
