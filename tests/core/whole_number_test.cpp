/*
 * Pins down how text becomes a 64-bit whole number: signs, leading zeros and surrounding space are
 * taken, both ends of the range included. The plain form refuses with nullopt, the strict form
 * with an exception that quotes the text.
 */
#include "core/whole_number.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/floors.hpp"

TEST(whole_number, accepts_digits_with_sign_and_surrounding_space) {
    struct Case {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"0", 0},          {"42", 42},      {"-7", -7},
        {"+7", 7},         {"007", 7},      {"  12\t\n", 12},
        {"-0", 0},         {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

TEST(whole_number, refuses_everything_else) {
    // The last three are one above INT64_MAX, one below INT64_MIN and a 20-digit number: overflow
    // must be refused, not wrapped or clamped.
    for (const char* text : {"", " ", "+", "-", "1.5", "1e3", "12a", "a12", "- 5", "1 2", "0x10", "1_000", "*",
                             "9223372036854775808", "-9223372036854775809", "99999999999999999999"})
        EXPECT_EQ(parse_whole_number(text), std::nullopt) << "'" << text << "'";
}

TEST(whole_number, strict_form_names_the_text_it_refused) {
    EXPECT_EQ(parse_whole_number_strict(" 5 "), 5);
    try {
        parse_whole_number_strict("4.5");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'4.5'"), std::string::npos);
    }
}
