/*
 * Exercises the text-level steps behind the container routes by calling them directly, with no
 * server and no docker process. Stats lines become an array of string records, a parsed info
 * object is reduced to a fixed summary, and the white space and UTF-8 helpers are tried on single
 * strings. Malformed input is expected to surface as std::runtime_error, which a caller has to
 * turn into an answer. The tests share no state, so they can run in any order.
 */
#include "containers/tool/docker_output.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <stdexcept>

#include "tests/support/floors.hpp"

namespace {

// Serialising the records lets one comparison cover member names, their order, and values staying
// strings: a pids of 3 must come out as "3" in quotes.
std::string records_text(std::string_view lines) {
    return to_json_text(read_stats_lines(lines));
}

}  // namespace

TEST(stats_lines, fields_become_string_members_in_template_order) {
    EXPECT_EQ(records_text("\"4f2a,web,0.15%,10.5MiB / 1.944GiB,1.2kB / 648B,0B / 0B,3\""),
              R"([{"container_id":"4f2a","name":"web","cpu_usage":"0.15%","memory_usage":"10.5MiB / 1.944GiB",)"
              R"("network_io":"1.2kB / 648B","block_io":"0B / 0B","pids":"3"}])");
}

TEST(stats_lines, each_line_is_one_record_in_order) {
    // LF stands between records here, and the last one has none after it.
    auto records = read_stats_lines("\"a,one,1,2,3,4,5\"\n\"b,two,1,2,3,4,5\"\n\"c,three,1,2,3,4,5\"").as_array();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].at("name"), "one");
    EXPECT_EQ(records[2].at("container_id"), "c");
}

TEST(stats_lines, only_quote_runs_at_the_ends_are_removed) {
    struct Case {
        std::string_view line;
        std::string_view id, pids;
    };
    // Quotes are cut from the line's ends before the fields matter. The first case loses three
    // quotes in front and two behind, leaving a and 7. In the fourth only the leading quote goes,
    // so the id is a"x. In the last, the quote was all the seventh field held: pids is empty but
    // still counts as a field.
    const Case cases[] = {
        {"\"\"\"a,n,c,m,i,b,7\"\"", "a", "7"},       // whole runs at either end
        {"a,n,c,m,i,b,7", "a", "7"},                 // no quotes at all
        {" \"a,n,c,m,i,b,7\" ", " \"a", "7\" "},     // white space shields the quotes
        {"\"a\"x,n,c,m,i,b,7\"", "a\"x", "7"},       // a quote inside stays
        {"\"a,n,c,m,i,b,7\r", "a", "7\r"},           // a CR before the LF stays
        {"\"\"a,n,c,m,i,b,\"", "a", ""},             // an empty last field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto record = read_stats_lines(c.line).as_array().at(0);
        EXPECT_EQ(record.at("container_id").as_string(), c.id);
        EXPECT_EQ(record.at("pids").as_string(), c.pids);
    }
}

TEST(stats_lines, fields_after_the_seventh_are_ignored) {
    auto record = read_stats_lines("\"a,n,c,m,i,b,7,extra,more\"").as_array().at(0).as_object();
    // The surplus is dropped, not joined to pids, which would otherwise read "7,extra,more".
    EXPECT_EQ(record.size(), 7u);
    EXPECT_EQ(record.at("pids").as_string(), "7");
}

TEST(stats_lines, a_line_of_fewer_than_seven_fields_is_a_failure) {
    // One short line fails the whole call, even after a good record. Empty text counts as one line
    // with too few fields, so a caller that wants an empty list for no output must decide that
    // before calling.
    for (std::string_view text : {"\"a,n,c,m,i,b\"", "\"a,n,c,m,i,b,7\"\n\"short\"", "\"a,n,c,m,i,b,7\"\n\n\"a,n,c,m,i,b,7\"",
                                  ""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(read_stats_lines(text), std::runtime_error);
    }
}

TEST(white_space, stripped_at_both_ends_only) {
    struct Case {
        std::string_view text, stripped;
    };
    // White space is judged by whole code points, not bytes: the line separator E2 80 A8 goes,
    // while the zero-width space E2 80 8B, which shares its first two bytes, stays.
    const Case cases[] = {
        {"  \t\r\n\"a\"\n\n", "\"a\""},
        {"a \n b", "a \n b"},
        {" \v\f\x1c ", ""},
        {"\xC2\xA0x\xE3\x80\x80", "x"},           // no-break space, ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"},           // line separator, next line
        {"x\xC3\xA9", "x\xC3\xA9"},               // a letter is no white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // nor a zero-width space
    };
    for (const auto& c : cases) EXPECT_EQ(strip_white_space(c.text), c.stripped) << c.text;
}

TEST(utf8_streams, invalid_bytes_are_a_failure_naming_the_stream) {
    EXPECT_EQ(as_utf8("caf\xC3\xA9", "out"), "caf\xC3\xA9");
    try {
        as_utf8("ok\xFF", "docker info's output");
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        // The offset counts from zero: "o" and "k" are bytes 0 and 1, so the bad byte is number 2.
        EXPECT_STREQ(e.what(), "docker info's output is not UTF-8: byte 2 cannot be decoded");
    }
}

TEST(info_summary, members_in_order_with_defaults_for_absent_ones) {
    struct Case {
        std::string_view daemon_json, summary;
    };
    // Output order is fixed whatever the daemon's order, and members outside the summary, such as
    // Name, are dropped. An absent count becomes 0 and an absent driver "". The image count in the
    // last case is 2^64 - 1, which does not fit a signed 64-bit integer and must still come
    // through digit for digit.
    const Case cases[] = {
        {R"({"Driver":"overlay2","Images":12,"ContainersStopped":1,"ContainersPaused":0,"ContainersRunning":4,"Containers":5,"Name":"nas"})",
         R"({"containers":{"total":5,"running":4,"paused":0,"stopped":1},"images":12,"storage_driver":"overlay2"})"},
        {R"({})",
         R"({"containers":{"total":0,"running":0,"paused":0,"stopped":0},"images":0,"storage_driver":""})"},
        {R"({"Containers":3,"ContainersRunning":3,"ContainersStopped":0,"Images":1,"Driver":"btrfs"})",
         R"({"containers":{"total":3,"running":3,"paused":0,"stopped":0},"images":1,"storage_driver":"btrfs"})"},
        // Whatever the daemon gives is copied as it is; null is present, not absent.
        {R"({"Containers":"7","ContainersRunning":2.0,"ContainersPaused":null,"ContainersStopped":[1],"Images":{"n":1},"Driver":false})",
         R"({"containers":{"total":"7","running":2.0,"paused":null,"stopped":[1]},"images":{"n":1},"storage_driver":false})"},
        {R"({"Images":18446744073709551615,"Containers":-1})",
         R"({"containers":{"total":-1,"running":0,"paused":0,"stopped":0},"images":18446744073709551615,"storage_driver":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.daemon_json);
        EXPECT_EQ(to_json_text(summarize_docker_info(boost::json::parse(c.daemon_json).as_object())), c.summary);
    }
}
