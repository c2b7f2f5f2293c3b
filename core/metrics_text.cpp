/*
 * Writes metric families as text by appending to the caller's string. A family is its head
 * followed by its samples, so append_metric_head has to be called before the samples of the same
 * name; append_metric does both for a single unlabelled value. Label values and help texts go
 * through the same escaping, each with its own set of special characters. Metric and label names
 * are written as given.
 */
#include "core/metrics_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace nimbrel::core {

namespace {

// The HELP text escapes backslash and line feed; a label value double quotes too.
void append_escaped(std::string& out, std::string_view text, std::string_view special) {
    // Copies the run before each special character, then its escape, and goes on after it: a"b
    // becomes a, \", b. When none is left, at is npos and substr takes the whole rest.
    for (;;) {
        const auto at = text.find_first_of(special);
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) return;
        const char c = text[at];
        // Backslash is the fallback case, so special may hold only line feed, double quote and
        // backslash.
        out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
        text.remove_prefix(at + 1);
    }
}

void append_value(std::string& out, double value) {
    char buf[32];
    char* end;
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    // Infinities are handled before to_chars, which would write "inf".
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Byte counts and other whole figures are most of a scrape: as integers they
    // are written the same, and faster.
    if (std::fabs(value) < 0x1p53 && value == std::trunc(value))
        end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value)).ptr;
    else
        end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    // The shortest form of a double takes at most 24 characters, so the buffer always has room.
    out.append(buf, end);
}

}  // namespace

void append_metric_head(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    append_escaped(out, help, "\\\n");
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void append_metric_sample(std::string& out, std::string_view name, std::span<const MetricLabel> labels, double value) {
    out += name;
    // Without labels the braces are left out altogether.
    if (!labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& label : labels) {
            if (!first) out += ',';
            first = false;
            out += label.name;
            out += "=\"";
            append_escaped(out, label.value, "\\\"\n");
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    append_value(out, value);
    out += '\n';
}

void append_metric(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   double value) {
    append_metric_head(out, name, help, type);
    append_metric_sample(out, name, {}, value);
}

}  // namespace nimbrel::core
