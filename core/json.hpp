#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::core {

// Objects keep their members in insertion order; assigning an existing member
// keeps its place.
using JsonValue = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;

// The JSON text of a value: compact (no spaces), UTF-8, non-ASCII characters written as
// they are, bytes that are not valid UTF-8 written as U+FFFD.
std::string to_json_text(const JsonValue& value);
void append_json_text(std::string& out, const JsonValue& value);

// The pieces of to_json_text, for text written straight from what was read.
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::int64_t value);
void append_json_number(std::string& out, double value);
// A figure that may be missing: null when it is.
void append_json_number(std::string& out, const std::optional<std::int64_t>& value);
void append_json_number(std::string& out, const std::optional<double>& value);

// An object's text written member by member, in order, with those pieces:
// `member(name)` writes the name and gives the text to append its value to.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    std::string& member(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        append_json_string(out_, name);
        out_ += ':';
        return out_;
    }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

// Shortest text that reads back to the same double, always with a fraction
// or an exponent: 50.0, 33.33, 1e-05, 1e+16. Non-finite values are "null".
std::string format_double(double value);

// Rounds to two decimals by the double's exact binary value, exact ties to even.
double round2(double value);

}  // namespace nimbrel::core
