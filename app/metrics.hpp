#pragma once

#include "core/metrics_text.hpp"

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::app {

// Which sources are failing or absent, so that each is logged once when it
// starts failing or goes away and once when it is back, not on every scrape.
// A source absent from its first scrape on is not logged: the service said so
// at start.
class SourceHealth {
public:
    void report(std::string_view source, const core::Collected& read);

private:
    enum class State { read, failing, absent };
    std::mutex mutex_;
    std::map<std::string, State, std::less<>> states_;
};

// One source of the scrape, by the name nimbrel_source_up gives it.
struct MetricsSource {
    std::string_view name;
    const core::Collector& collect;
    // Its families end a part of the scrape's text; false joins them to the
    // next source's, for sources whose figures change together on every scrape
    // (one part compressed once rather than several).
    bool ends_part = true;
};

// A scrape's text in the parts a compression keeps from one scrape to the
// next: each part is text written for this scrape, or a source's text made
// by an earlier one, shared with the other scrapes rather than copied.
struct ScrapeText {
    struct Part {
        std::size_t begin = 0, end = 0;                // a range of `written`, or
        std::shared_ptr<const std::string> shared = {};  // the shared text
    };
    std::string written;
    std::vector<Part> parts;

    std::string_view text_of(const Part& part) const {
        if (part.shared) return *part.shared;
        return std::string_view(written).substr(part.begin, part.end - part.begin);
    }
    // The whole text.
    std::string joined() const;
};

// The whole /metrics text: each source's families in the order of `sources`,
// a source that fails left out whole (or, read in part, with the part it read)
// and reported by nimbrel_source_up 0; then nimbrel_source_duration_seconds
// and nimbrel_build_info{version}. An absent source has no series at all.
ScrapeText scrape_metrics(std::initializer_list<MetricsSource> sources, SourceHealth& health,
                          std::string_view version);

}  // namespace nimbrel::app
