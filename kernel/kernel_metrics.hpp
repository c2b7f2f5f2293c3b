#pragma once

#include "core/metrics_text.hpp"
#include "kernel/sensors.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace nimbrel::kernel {

// The kernel's sources of a scrape, each reading its /proc file afresh. Each
// fails on a file it cannot read or a text it cannot read figures from, as
// the answers do.

// nimbrel_memory_{total,available,free,cached,buffers}_bytes: /proc/meminfo's kB
// times 1024; a family is left out when its line is absent.
core::Collector memory_collector(std::string meminfo_path);

// nimbrel_load1, nimbrel_load5, nimbrel_load15 from /proc/loadavg.
core::Collector load_collector(std::string loadavg_path);

// nimbrel_uptime_seconds from /proc/uptime.
core::Collector uptime_collector(std::string uptime_path);

// nimbrel_sensor_temperature_celsius{chip,sensor}, and nimbrel_sensor_max_celsius
// and nimbrel_sensor_critical_celsius for the sensors that give them. A machine
// with neither sensor directory has the source absent: no sensors is no failure.
// The families are of the reader's reading of at most `serve` ago (the
// sampler's beat makes one every 5 s), their text remembered while it is the
// last; a failed reading serves none.
core::Collector sensors_collector(std::shared_ptr<SensorReader> reader,
                                  std::chrono::steady_clock::duration serve = kSensorsServe);

}  // namespace nimbrel::kernel
