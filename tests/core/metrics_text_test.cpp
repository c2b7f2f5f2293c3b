// The text exposition format: escaping and numbers.
#include "core/metrics_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/floors.hpp"

TEST(metrics_text, writes_help_type_and_escaped_labels) {
    std::string out;
    append_metric_head(out, "nimbrel_disk_info", "A help with a \\ and a\nline end.", "gauge");
    append_metric_sample(out, "nimbrel_disk_info", {{"disk", "disk1"}, {"model", R"(odd "quoted" \ name)" "\nnext"}}, 1);
    append_metric_sample(out, "nimbrel_disk_info", {{"disk", "disk2"}, {"model", ""}}, 1);
    EXPECT_EQ(out,
              "# HELP nimbrel_disk_info A help with a \\\\ and a\\nline end.\n"
              "# TYPE nimbrel_disk_info gauge\n"
              "nimbrel_disk_info{disk=\"disk1\",model=\"odd \\\"quoted\\\" \\\\ name\\nnext\"} 1\n"
              "nimbrel_disk_info{disk=\"disk2\",model=\"\"} 1\n");
}

TEST(metrics_text, writes_each_value_in_the_shortest_form_that_reads_back) {
    struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {0.07, "0.07"},
        {-0.0, "0"},
        {0x1p53, "9007199254740992"},
        {123456789012.5, "123456789012.5"},
        {8001563168768.0, "8001563168768"},  // bytes of an 8 TB disk: no exponent, no fraction
        {2.5, "2.5"},
        {1e20, "1e+20"},
        {-3, "-3"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_metric(out, "x", "h", "gauge", c.value);
        EXPECT_EQ(out, std::string("# HELP x h\n# TYPE x gauge\nx ") + c.text + "\n") << c.text;
    }
}
