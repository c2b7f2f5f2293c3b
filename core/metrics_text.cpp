#include "core/metrics_text.hpp"

#include <charconv>
#include <cmath>

namespace {

// The HELP text escapes backslash and line feed; a label value double quotes too.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

void append_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char buf[32];
        auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        out.append(buf, end);
    }
}

}  // namespace

void append_metric_family(std::string& out, const MetricFamily& family) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += family.type;
    out += '\n';
    for (const auto& sample : family.samples) {
        out += family.name;
        if (!sample.labels.empty()) {
            out += '{';
            bool first = true;
            for (const auto& [name, value] : sample.labels) {
                if (!first) out += ',';
                first = false;
                out += name;
                out += "=\"";
                append_escaped(out, value, true);
                out += '"';
            }
            out += '}';
        }
        out += ' ';
        append_value(out, sample.value);
        out += '\n';
    }
}

MetricFamily single_value_family(std::string_view name, std::string_view help, std::string_view type, double value) {
    return {name, help, type, {{{}, value}}};
}
