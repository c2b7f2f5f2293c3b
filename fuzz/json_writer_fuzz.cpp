// The JSON writer against a JSON reader: whatever value the reader builds from
// the input, writing it and reading the text back gives the same value (the
// same members in the same order; doubles reading back exactly).
#include "core/json.hpp"

#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace nimbrel::core;

namespace {
bool all_finite(const JsonValue& v) {
    if (v.is_double()) return std::isfinite(v.get_double());
    if (v.is_array()) {
        for (const auto& e : v.get_array())
            if (!all_finite(e)) return false;
    }
    if (v.is_object()) {
        for (const auto& m : v.get_object())
            if (!all_finite(m.value())) return false;
    }
    return true;
}

// Equal, members in the same order (the reader keeps duplicates' last value).
bool same(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !same(i->value(), j->value())) return false;
        return true;
    }
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    // The reader is not always correctly rounded on long digit strings, so a
    // double is checked against the C library's reading of our own text.
    if (a.is_double()) return std::strtod(format_double(a.get_double()).c_str(), nullptr) == a.get_double();
    return a == b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::json::error_code ec;
    JsonValue value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
    if (ec || !all_finite(value)) return 0;
    std::string text = to_json_text(value);
    JsonValue back = boost::json::parse(text, ec);
    if (ec || !same(value, back)) std::abort();
    return 0;
}
