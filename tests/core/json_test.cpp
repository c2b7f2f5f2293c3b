/*
 * Pins down the exact text the JSON writer gives for numbers, strings, arrays and objects, and the
 * rounding of round2. Fixed tables hold the edge cases. Two loops over seeded random bit patterns
 * then compare round2 with the standard library's own decimal rounding, and read format_double's
 * text back with strtod. Most expectations are on whole texts, so a change of form fails even
 * where the value stays the same.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>

#include "tests/support/floors.hpp"

// A whole double keeps its ".0", so its text differs from that of an integer: 50.0 gives "50.0".
// The largest double below 1e16 is 9999999999999998.0, which makes it the last one written out in
// full.
TEST(json_writer, doubles_take_the_shortest_round_trip_form_with_a_fraction_or_exponent) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {50.0, "50.0"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {33.33, "33.33"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-07, "2.5e-07"},
        {9.999999999999999e-06, "9.999999999999999e-06"},
        {66.66666666666666, "66.66666666666666"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {-1e-100, "-1e-100"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(JsonValue(c.value)), c.text) << c.text;
}

// JSON has no literal for infinity or NaN, so writing either as a number would make the whole text
// unparseable.
TEST(json_writer, non_finite_doubles_are_written_as_null) {
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(format_double(std::nan("")), "null");
}

TEST(json_writer, whole_numbers_have_no_fraction) {
    EXPECT_EQ(to_json_text(JsonValue(0)), "0");
    EXPECT_EQ(to_json_text(JsonValue(-42)), "-42");
    // The lowest value has no positive counterpart in 64 bits, so a writer that negated first and
    // then wrote the digits would overflow here.
    EXPECT_EQ(to_json_text(JsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(json_writer, objects_keep_insertion_order_and_replacement_keeps_the_place) {
    JsonObject o;
    o["zeta"] = 1;
    o["alpha"] = "a";
    o["mid"] = nullptr;
    // This finds the existing key: the value 1 becomes true, and "zeta" stays first, not moved
    // behind "mid".
    o["zeta"] = true;
    o["list"] = JsonArray{1, 2.5, "x", false};
    EXPECT_EQ(to_json_text(o), R"({"zeta":true,"alpha":"a","mid":null,"list":[1,2.5,"x",false]})");
    EXPECT_EQ(to_json_text(JsonObject{}), "{}");
    EXPECT_EQ(to_json_text(JsonArray{}), "[]");
}

// The strings with control bytes are built with an explicit length, since a plain literal would
// end at the NUL. 0x7f is escaped as well, although JSON demands it only below 0x20.
TEST(json_writer, strings_are_escaped_and_utf8_passes_through) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {std::string("nul\0in", 6), R"("nul\u0000in")"},
        {"Grüße 日本 \xF0\x9F\x98\x80", "\"Grüße 日本 \xF0\x9F\x98\x80\""},
        {"\u2028", "\"\u2028\""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(JsonValue(c.in)), c.out) << c.in;
}

// One replacement character stands for each bad byte, not for each bad sequence: the two bytes
// left of a cut three-byte character give two.
TEST(json_writer, bytes_that_are_not_utf8_become_replacement_characters) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xFF" "b", "a" + replacement + "b"},
        {"\xC0\xAF", replacement + replacement},          // overlong "/"
        {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
        {"end\xE6\x97", "end" + replacement + replacement},  // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(JsonValue(c.in)), "\"" + c.out + "\"");
}

TEST(round2, follows_the_exact_binary_value_with_ties_to_even) {
    struct Case {
        double in;
        double out;
    } cases[] = {
        {3.125, 3.12},     // exact tie, to even
        {9.375, 9.38},     // exact tie, to even
        {0.285, 0.28},     // stored slightly below 0.285
        {1.005, 1.0},      // stored slightly below 1.005
        {33.333333, 33.33},
        {166.66666666666669, 166.67},
        {100.0, 100.0},
        {0.0, 0.0},
        {-2.675, -2.67},   // stored slightly above -2.675
        {0.125, 0.12},
        {0.375, 0.38},
    };
    // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign of a zero is checked only by the bitwise
    // comparison in the random test below.
    for (const auto& c : cases) EXPECT_EQ(round2(c.in), c.out) << c.in;
}

// The reading of the value's decimal text rounded to two places, the rule round2 follows.
double rounded_through_text(double value) {
    // The largest double has 309 digits before the point; with a sign, the point and two decimals
    // that is 313 characters, so 400 hold any finite value. to_chars writes no terminator, hence
    // the end is r.ptr.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    double rounded = 0;
    std::from_chars(buf, r.ptr, rounded);
    return rounded;
}

TEST(round2, agrees_with_the_decimal_text_rounded_on_random_values) {
    std::mt19937_64 random(2024);
    std::uniform_int_distribution<std::int64_t> whole(-1000, 8000000000LL);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = random();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        // The draw can be zero or negative, and max lifts those to 1 so that the division below
        // has a positive divisor.
        const std::int64_t total = std::max<std::int64_t>(1, whole(random));
        const double values[] = {
            any,
            static_cast<double>(whole(random)) / static_cast<double>(total) * 100,  // the answers' percentages
            static_cast<double>(whole(random) % 100000) / 1000,                 // near ties
            -static_cast<double>(random() % 1000) / 100000,                     // rounds to -0.0
        };
        for (double value : values) {
            if (!std::isfinite(value)) continue;
            const double got = round2(value), expected = rounded_through_text(value);
            // Comparing the bytes tells -0.0 from 0.0, which == would not: -0.00001 has to round
            // to -0.0, as its text "-0.00" reads back.
            ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << std::setprecision(17) << value << ": " << got
                                                                   << " against " << expected;
        }
    }
}

TEST(json_writer, random_doubles_read_back_exactly) {
    std::mt19937_64 random(12345);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        std::string text = format_double(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        // The exponent form exactly outside [1e-4, 1e16).
        double magnitude = std::fabs(value);
        bool exponent_form = text.find('e') != std::string::npos;
        // Zero is below 1e-4 yet is written as "0.0", so it is taken out of the rule for small
        // magnitudes.
        ASSERT_EQ(exponent_form, magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) << text;
    }
}
