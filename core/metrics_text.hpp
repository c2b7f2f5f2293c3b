#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Metric families in the Prometheus text exposition format, version 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One series of a family: its labels in order (name, value) and its value.
struct MetricSample {
    std::vector<std::pair<std::string_view, std::string>> labels;
    double value = 0;
};

struct MetricFamily {
    std::string_view name;
    std::string_view help;
    std::string_view type;  // "gauge" or "counter"
    std::vector<MetricSample> samples;
};

// "# HELP", "# TYPE" and one line per sample, label values escaped as the
// format says (backslash, double quote, line feed), values in the shortest
// form that reads back to the same double ("NaN", "+Inf", "-Inf" beyond).
void append_metric_family(std::string& out, const MetricFamily& family);

// A family of one sample without labels.
MetricFamily single_value_family(std::string_view name, std::string_view help, std::string_view type, double value);
