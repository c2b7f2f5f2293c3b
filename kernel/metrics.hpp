#pragma once

#include "core/metrics_text.hpp"

#include <string_view>
#include <vector>

// The kernel's figures as metric families, from the texts of its files. Each
// throws std::invalid_argument on a text it cannot read, as the answers do.

// nimbrel_memory_{total,available,free,cached,buffers}_bytes: /proc/meminfo's kB
// times 1024; a family is left out when its line is absent.
std::vector<MetricFamily> memory_families(std::string_view meminfo_text);

// nimbrel_load1, nimbrel_load5, nimbrel_load15 from /proc/loadavg.
std::vector<MetricFamily> load_families(std::string_view loadavg_text);

// nimbrel_uptime_seconds from /proc/uptime.
std::vector<MetricFamily> uptime_families(std::string_view uptime_text);
