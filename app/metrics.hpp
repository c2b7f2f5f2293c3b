#pragma once

#include "core/metrics_text.hpp"

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace nimbrel::app {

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

// One source of the scrape, by the name nimbrel_source_up gives it.
struct MetricsSource {
    std::string_view name;
    const core::Collector& collect;
};

// The whole /metrics text: each source's families in the order of `sources`,
// a source that fails left out whole and reported by nimbrel_source_up 0;
// then nimbrel_source_duration_seconds and nimbrel_build_info{version}.
std::string scrape_metrics(std::initializer_list<MetricsSource> sources, SourceHealth& health,
                           std::string_view version);

}  // namespace nimbrel::app
