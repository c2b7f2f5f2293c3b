#pragma once

#include <string>
#include <string_view>

// The kernel's figures as metric families, written from the texts of its
// files. Each throws std::invalid_argument on a text it cannot read, as the
// answers do (what it wrote before is then to be dropped).

// nimbrel_memory_{total,available,free,cached,buffers}_bytes: /proc/meminfo's kB
// times 1024; a family is left out when its line is absent.
void append_memory_metrics(std::string& out, std::string_view meminfo_text);

// nimbrel_load1, nimbrel_load5, nimbrel_load15 from /proc/loadavg.
void append_load_metrics(std::string& out, std::string_view loadavg_text);

// nimbrel_uptime_seconds from /proc/uptime.
void append_uptime_metrics(std::string& out, std::string_view uptime_text);
