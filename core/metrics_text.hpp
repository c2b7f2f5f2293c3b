#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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
void append_metric_sample(std::string& out, std::string_view name, std::initializer_list<MetricLabel> labels,
                          double value);

// A family of one sample without labels.
void append_metric(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   double value);
