// Each disk and share field is written by the answers' own writer and described
// by the routes' schema: the two say the same members, in the same order, of
// the same types.
#include "app/routes.hpp"
#include "core/json.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/floors.hpp"

namespace {

// A name as one path segment: every byte but letters and digits percent-encoded.
std::string segment(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
    }
    return out;
}

bool has_type(const boost::json::value& value, const boost::json::value& schema) {
    const auto& type = schema.at("type").as_string();
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_int64() || value.is_uint64();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_bool();
    return false;
}

// The answer's members, in order, against the object schema's required members and their types.
void expect_shape(const boost::json::value& answer, const boost::json::value& schema, const std::string& where) {
    std::vector<std::string> written, described;
    for (const auto& member : answer.as_object()) written.emplace_back(member.key());
    for (const auto& name : schema.at("required").as_array()) described.emplace_back(name.as_string());
    EXPECT_EQ(written, described) << where;
    const auto& properties = schema.at("properties").as_object();
    for (const auto& member : answer.as_object()) {
        ASSERT_TRUE(properties.contains(member.key())) << where << ": " << member.key();
        EXPECT_TRUE(has_type(member.value(), properties.at(member.key())))
            << where << ": " << member.key() << " is " << to_json_text(member.value());
    }
}

class state_answer_schema : public ::testing::TestWithParam<std::string> {};

TEST_P(state_answer_schema, the_cpu_disk_and_share_writers_write_what_the_schema_describes) {
    Sources sources;
    sources.state_dir = fixture_path("arraymgr/" + GetParam() + "/");
    const auto routes = make_routes(sources);
    auto schema_of = [&](std::string_view path) {
        for (const auto& route : routes)
            if (route.path == path) return boost::json::value(route.answer_schema);
        ADD_FAILURE() << "no route " << path;
        return boost::json::value();
    };
    TestServer server(make_routes(sources));
    const struct {
        const char* all;  // the keyed answer
        const char* one;  // one name's answer
        const char* one_prefix;
    } routes_of[] = {
        {"/api/disks", "/api/disk/{disk_id}", "/api/disk/"},
        {"/api/shares", "/api/share/{share_name}", "/api/share/"},
        {"/api/cpu", nullptr, nullptr},
    };
    for (const auto& r : routes_of) {
        const auto all = http_get(server.port(), r.all);
        ASSERT_EQ(all.status, 200) << r.all;
        const boost::json::value answer = boost::json::parse(all.body);
        ASSERT_FALSE(answer.as_object().empty()) << r.all;
        const boost::json::value keyed = schema_of(r.all);
        for (const auto& [name, item] : answer.as_object()) {
            expect_shape(item, keyed.at("additionalProperties"), std::string(r.all) + " " + std::string(name));
            if (!r.one || name.empty()) continue;  // an empty name has no path of its own
            const auto one = http_get(server.port(), r.one_prefix + segment(name));
            ASSERT_EQ(one.status, 200) << r.one_prefix << name;
            expect_shape(boost::json::parse(one.body), schema_of(r.one), r.one_prefix + std::string(name));
        }
    }
}

// A real array, and one with odd names, sleeping disks and empty shares.
INSTANTIATE_TEST_SUITE_P(fixtures, state_answer_schema, ::testing::Values("realistic", "array_30_disks", "odd_names"));

}  // namespace
