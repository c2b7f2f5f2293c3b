#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::core {

// Metric families in the Prometheus text exposition format, version 0.0.4,
// written straight into the answer's text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricLabel {
    std::string_view name;
    std::string_view value;
};

// A family's "# HELP" and "# TYPE" lines ("gauge" or "counter"), the help text escaped.
void append_metric_head(std::string& out, std::string_view name, std::string_view help, std::string_view type);

// One sample of the family: its labels in order, values escaped as the format
// says (backslash, double quote, line feed), and its value in the shortest
// form that reads back to the same double ("NaN", "+Inf", "-Inf" beyond).
void append_metric_sample(std::string& out, std::string_view name, std::span<const MetricLabel> labels, double value);
inline void append_metric_sample(std::string& out, std::string_view name, std::initializer_list<MetricLabel> labels,
                                 double value) {
    append_metric_sample(out, name, std::span(labels.begin(), labels.size()), value);
}

// A family of one sample without labels.
void append_metric(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   double value);

// A family with a sample per item: `labels(item)` gives the sample's labels (a
// std::array of MetricLabel), `value(item)` its value, or none to leave the
// sample out.
template <typename Items, typename Labels, typename Value>
void append_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   const Items& items, Labels labels, Value value) {
    append_metric_head(out, name, help, type);
    for (const auto& item : items)
        if (const std::optional<double> v = value(item)) append_metric_sample(out, name, labels(item), *v);
}

// A family whose sample of each record is one of its members (a number, or an
// optional one that leaves the sample out when empty), times `scale`.
template <typename Record, typename Member>
struct MemberFamily {
    std::string_view name;
    std::string_view help;
    Member Record::*member;
    double scale = 1;
};

template <typename Number>
std::optional<double> member_sample(const Number& value, double scale) {
    return static_cast<double>(value) * scale;
}
template <typename Number>
std::optional<double> member_sample(const std::optional<Number>& value, double scale) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value) * scale;
}

// Families of one type and one labelling, one per entry of `families`, in
// order; `record(item)` is the record an item of `items` holds.
template <typename Record, typename Member, typename Items, typename Labels, typename RecordOf = std::identity>
void append_member_families(std::string& out, std::string_view type, const Items& items, Labels labels,
                            std::initializer_list<MemberFamily<Record, Member>> families, RecordOf record = {}) {
    for (const auto& family : families)
        append_family(out, family.name, family.help, type, items, labels,
                      [&](const auto& item) { return member_sample(record(item).*family.member, family.scale); });
}

// How a collector's reading of its source went, beside the families it wrote.
struct Collected {
    std::optional<std::string> failure = {};  // why it could not read it: nothing it wrote is used
    bool partial = false;                     // with a failure: what it wrote stands, the part it did read
    // Why the source is not there on this machine (no Docker): no failure, and
    // the scrape has no series of it at all.
    std::optional<std::string> absent = {};
    // How long reading the source took, when that was not the collector's own
    // call (figures collected before the scrape, for it); else the call is timed.
    std::optional<double> read_seconds = {};
    // Its families' text, when that is text made whole from an earlier reading
    // of the same input (and so shared, not copied): given here in place of
    // writing it into `out`, which the collector then leaves as it was.
    std::shared_ptr<const std::string> shared_text = {};
};

// One source of a scrape: reads its source and writes its families into
// `out`. It fails by returning its failure, or by throwing it.
using Collector = std::function<Collected(std::string& out)>;

}  // namespace nimbrel::core
