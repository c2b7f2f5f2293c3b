#include "core/json.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace {

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest round-trip digits and their decimal exponent, from one conversion.
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, sci.ptr - buf);
    auto e = text.find('e');
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (exponent < -4 || exponent >= 16) {
        out.append(text);  // to_chars writes a sign and at least two exponent digits
        return;
    }
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits(1, mantissa.front());
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // past "d."
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
}

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == 0x7F || c >= 0x80;
}

void append_string(std::string& out, std::string_view s) {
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

}  // namespace

void append_json_text(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case boost::json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case boost::json::kind::double_: append_double(out, value.get_double()); break;
        case boost::json::kind::string: append_string(out, value.get_string()); break;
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
                append_string(out, member.key());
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
    append_double(out, value);
    return out;
}

double round2(double value) {
    if (!std::isfinite(value)) return value;
    // to_chars with a precision rounds the exact binary value correctly, ties to even.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    double rounded = 0;
    std::from_chars(buf, r.ptr, rounded);
    return rounded;
}
