// The text exposition format: escaping, numbers and families of members.
#include "core/metrics_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/floors.hpp"

// Help text and label values are escaped differently. Both turn a backslash into two and a line
// end into \n, since a raw line end would split the line, but only label values escape the double
// quote that would close them. An empty label value is still written.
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

// Unlike the JSON writer, whole numbers carry no ".0" here and negative zero loses its sign.
// Infinities and NaN have spellings of their own in this format, so they are written, not
// replaced.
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

TEST(metrics_text, member_families_write_a_family_per_member_in_order) {
    struct Disk {
        std::string name;
        std::int64_t size_kib;
        std::optional<std::int64_t> reads;
    };
    const std::vector<std::pair<std::string, Disk>> disks = {
        {"disk1", {"disk1", 3, 7}},
        {"disk2", {"disk2", 1, std::nullopt}},  // no reads: no sample
    };
    auto labels = [](const auto& item) { return std::array<MetricLabel, 1>{{{"disk", item.first}}}; };
    // The return type is spelled out because a lambda without it would return a copy of the Disk
    // instead of a reference to the one in the vector.
    auto record = [](const auto& item) -> const Disk& { return item.second; };
    std::string out;
    // The last figure of a family is a factor on the member: 3 KiB times 1024 gives 3072 bytes.
    // Without one, as for the reads below, the value is written as it is.
    append_member_families<Disk, std::int64_t>(out, "gauge", disks, labels,
                                               {{"size_bytes", "Size.", &Disk::size_kib, 1024}}, record);
    // All members in one call share a value type, so the optional reads need a call apart from the
    // plain sizes. An empty optional leaves out the line for disk2, because a 0 would claim that
    // no reads took place.
    append_member_families<Disk, std::optional<std::int64_t>>(out, "counter", disks, labels,
                                                              {{"reads_total", "Reads.", &Disk::reads}}, record);
    EXPECT_EQ(out,
              "# HELP size_bytes Size.\n# TYPE size_bytes gauge\n"
              "size_bytes{disk=\"disk1\"} 3072\nsize_bytes{disk=\"disk2\"} 1024\n"
              "# HELP reads_total Reads.\n# TYPE reads_total counter\n"
              "reads_total{disk=\"disk1\"} 7\n");

    // Records that are the items themselves, two families in one call.
    const std::vector<Disk> plain = {{"a", 2, 5}};
    // The append functions only add to the string, so the text of the first part has to go before
    // the next comparison.
    out.clear();
    // With no record function given, each item is itself the record. The head of each family comes
    // once, ahead of its samples, and the factor may be a fraction: 2 times 0.5 is written as 1.
    append_member_families<Disk, std::int64_t>(
        out, "gauge", plain, [](const Disk& d) { return std::array<MetricLabel, 1>{{{"disk", d.name}}}; },
        {{"one", "One.", &Disk::size_kib}, {"two", "Two.", &Disk::size_kib, 0.5}});
    EXPECT_EQ(out, "# HELP one One.\n# TYPE one gauge\none{disk=\"a\"} 2\n# HELP two Two.\n# TYPE two gauge\ntwo{disk=\"a\"} 1\n");
}
