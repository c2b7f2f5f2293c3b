#pragma once

#include "containers/metrics.hpp"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Where a scrape reads from (the same files as the JSON routes).
struct MetricsSources {
    std::string state_dir;  // cpuload.ini, disks.ini, shares.ini
    std::string meminfo;
    std::string loadavg;
    std::string uptime;
};

// Which sources are failing, so that each is logged once when it starts
// failing and once when it recovers, not on every scrape.
class SourceHealth {
public:
    // `failure` is null when the source was read.
    void report(std::string_view source, const std::string* failure);

private:
    std::mutex mutex_;
    std::map<std::string, bool, std::less<>> failing_;
};

// The whole /metrics text: every source read afresh but the containers, whose
// figures come from `containers`; a source that fails is left out and
// reported by nimbrel_source_up 0; then nimbrel_source_duration_seconds and
// nimbrel_build_info{version}.
std::string scrape_metrics(const MetricsSources& sources, const ContainerCollection& containers, SourceHealth& health,
                           std::string_view version);
