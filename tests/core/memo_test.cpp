// A value remembered with the input it was made from: made again only for another input.
#include "core/memo.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

TEST(memo, is_made_again_only_when_the_input_is_not_the_last_one) {
    Memo<std::string> memo;
    int made = 0;
    auto make = [&](std::string_view input) {
        ++made;
        return "made from " + std::string(input);
    };
    const struct {
        std::string input;
        int made;  // makes so far
    } steps[] = {
        {"abc", 1},
        {"abc", 1},  // the same bytes
        {"abd", 2},  // other bytes of the same size
        {"abc", 3},  // back: only the last input is remembered
        {"abc", 3},
        {"", 4},
        {"", 4},
    };
    for (const auto& step : steps) {
        // A copy in a buffer that is overwritten at once: the remembered input is the memo's own.
        std::string buffer = step.input;
        auto value = memo.get(std::string_view(buffer), make);
        buffer.assign(buffer.size(), '#');
        EXPECT_EQ(*value, "made from " + step.input) << step.input;
        EXPECT_EQ(made, step.made) << step.input;
    }
    EXPECT_EQ(memo.get(std::string_view(""), make), memo.get(std::string_view(""), make)) << "the very same object";
}

TEST(memo, remembers_nothing_from_a_make_that_throws) {
    Memo<std::string> memo;
    int made = 0;
    auto make = [&](std::string_view input) {
        if (++made == 2) throw std::invalid_argument("bad");
        return std::string(input);
    };
    EXPECT_EQ(*memo.get(std::string_view("a"), make), "a");
    EXPECT_THROW(memo.get(std::string_view("b"), make), std::invalid_argument);
    EXPECT_EQ(*memo.get(std::string_view("b"), make), "b");  // made, not a remembered failure
    EXPECT_EQ(*memo.get(std::string_view("b"), make), "b");
    EXPECT_EQ(made, 3);
}
