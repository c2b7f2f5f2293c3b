#include "core/json.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace nimbrel::core {

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest digits that read back, written plainly inside [1e-4, 1e16)
    // and with an exponent outside it. Both forms of to_chars give those
    // digits; the bounds are doubles that are themselves the limits' shortest
    // readings, so no value on one side has digits that round to the other.
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, plain ? std::chars_format::fixed : std::chars_format::scientific);
    out.append(buf, r.ptr);
    if (plain && std::find(buf, r.ptr, '.') == r.ptr) out += ".0";
}

void append_json_number(std::string& out, const std::optional<std::int64_t>& value) {
    if (value)
        append_json_number(out, *value);
    else
        out += "null";
}

void append_json_number(std::string& out, const std::optional<double>& value) {
    if (value)
        append_json_number(out, *value);
    else
        out += "null";
}

namespace {

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == 0x7F || c >= 0x80;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of plain characters are copied whole.
        std::size_t run = i;
        while (run < s.size() && !needs_escape(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

void append_json_number(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_text(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: append_json_number(out, value.get_int64()); break;
        case boost::json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case boost::json::kind::double_: append_json_number(out, value.get_double()); break;
        case boost::json::kind::string: append_json_string(out, value.get_string()); break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                append_json_text(out, element);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, member.key());
                out += ':';
                append_json_text(out, member.value());
            }
            out += '}';
            break;
        }
    }
}

std::string to_json_text(const JsonValue& value) {
    std::string out;
    out.reserve(256);
    append_json_text(out, value);
    return out;
}

std::string format_double(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

double round2(double value) {
    if (!std::isfinite(value)) return value;
    // Far from a tie, the hundredths of value * 100 round as those of the exact
    // value do (the product is off by at most 2^-53 of itself), and k / 100 is
    // the double nearest to the decimal k/100. A zero keeps the value's sign.
    const double hundredths = value * 100;
    if (std::fabs(hundredths) < 0x1p52) {
        const double below = std::floor(hundredths);
        const double above_half = hundredths - below - 0.5;
        if (std::fabs(above_half) > std::fabs(hundredths) * 0x1p-50) {
            const double rounded = (below + (above_half > 0 ? 1 : 0)) / 100;
            return rounded == 0 ? std::copysign(0.0, value) : rounded;
        }
    }
    // Near a tie: to_chars with a precision rounds the exact binary value, ties to even.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    double rounded = 0;
    std::from_chars(buf, r.ptr, rounded);
    return rounded;
}

}  // namespace nimbrel::core
