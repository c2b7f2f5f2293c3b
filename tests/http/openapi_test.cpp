/*
 * Compares the API description that the server gives at "/openapi.json" with the route table it is
 * made from. Each test starts a server on make_routes with default sources and fetches the
 * description over HTTP. Two of them build the same table again and walk it beside the parsed
 * JSON, so a field of a route that does not reach the description shows up as a difference. The
 * third hands the text to an external validator run by node, which judges the document as a whole
 * and knows nothing of the table.
 */
#include "app/routes.hpp"
#include "http/dispatch.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/test_server.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "tests/support/floors.hpp"

TEST(openapi, describes_the_service_and_every_route) {
    TestServer server(make_routes(Sources{}));
    auto answer = http_get(server.port(), "/openapi.json");
    ASSERT_EQ(answer.status, 200);
    auto doc = boost::json::parse(answer.body).as_object();
    EXPECT_EQ(doc.at("info").at("title"), "Nimbrel System Stats API");
    EXPECT_EQ(doc.at("info").at("description"), "API for accessing system statistics on Nimbrel.");
    EXPECT_EQ(doc.at("info").at("version"), "BETA - v0.0.1");

    auto routes = make_routes(Sources{});
    const auto& paths = doc.at("paths").as_object();
    // Has to stop the test on a mismatch, because the loop below indexes `routes` by position and
    // could run past its end.
    ASSERT_EQ(paths.size(), routes.size());
    std::size_t i = 0;
    // Boost.JSON keeps object members in the order of the text, so the n-th path can be set
    // against the n-th route.
    for (const auto& [path, item] : paths) {
        const Route& route = routes[i++];
        EXPECT_EQ(std::string_view(path), route.path);  // in registration order
        const auto& get = item.at("get").as_object();
        EXPECT_EQ(get.at("summary").as_string(), route.summary);
        EXPECT_EQ(get.at("tags").as_array().at(0).as_string(), route.tag);
        EXPECT_EQ(get.at("operationId").as_string(), route.name);
        EXPECT_TRUE(get.at("responses").as_object().contains("200"));
        EXPECT_TRUE(get.at("responses").as_object().contains("500"));
        // A brace in the path marks a path parameter. In "/api/x/{name}" the braces are at 7 and
        // 12, so the name starts at 8 and is 12 - 7 - 1 = 4 characters long.
        if (auto open = route.path.find('{'); open != std::string_view::npos) {
            const auto& param = get.at("parameters").at(0).as_object();
            EXPECT_EQ(param.at("in"), "path");
            EXPECT_EQ(param.at("required"), true);
            EXPECT_EQ(param.at("schema").at("type"), "string");
            EXPECT_EQ(param.at("name").as_string(), route.path.substr(open + 1, route.path.find('}') - open - 1));
        } else {
            // Without a path parameter, the "parameters" member is there exactly when the route
            // has query parameters.
            EXPECT_EQ(get.contains("parameters"), !route.query_parameters.empty());
        }
        // Each query parameter must appear as an equal JSON value, wherever it stands in the list.
        for (const auto& parameter : route.query_parameters)
            EXPECT_NE(std::ranges::find(get.at("parameters").as_array(), parameter), get.at("parameters").as_array().end());
        // A 400 is described for routes with query parameters and for no others.
        EXPECT_EQ(get.at("responses").as_object().contains("400"), !route.query_parameters.empty());
    }
}

TEST(openapi, passes_an_openapi_validator) {
    TestServer server(make_routes(Sources{}));
    auto answer = http_get(server.port(), "/openapi.json");
    // The process id keeps test processes that run at the same time from writing to the same file.
    std::string file = ::testing::TempDir() + "openapi-" + std::to_string(::getpid()) + ".json";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // node opens it.
    std::ofstream(file) << answer.body;
    auto result = run_program("node", {std::string(OPENAPI_CHECK_DIR) + "/validate.js", file}, 60000);
    ::unlink(file.c_str());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The exit status alone would not show that the right document was read, so the line with its
    // title is looked for too.
    EXPECT_NE(result.out.find("valid: Nimbrel System Stats API"), std::string::npos) << result.out << result.err;
}

TEST(openapi, gives_each_route_its_answer_shape_and_the_detail_body_of_its_errors) {
    TestServer server(make_routes(Sources{}));
    auto doc = boost::json::parse(http_get(server.port(), "/openapi.json").body).as_object();
    const auto& error_detail = doc.at("components").at("schemas").at("ErrorDetail").as_object();
    EXPECT_EQ(error_detail.at("properties").at("detail").at("type"), "string");
    // Compared as a whole array, so a second required member would fail as well.
    EXPECT_EQ(error_detail.at("required"), boost::json::array{"detail"});

    for (const auto& route : make_routes(Sources{})) {
        const auto& responses = doc.at("paths").at(route.path).at("get").at("responses").as_object();
        // Gives the JSON schema of one status. `at` throws when a member is missing, so an
        // undescribed status ends the test instead of passing unnoticed.
        auto schema_of = [&](const char* status) {
            return responses.at(status).at("content").at("application/json").at("schema");
        };
        if (route.content_type != kJsonContentType) {
            // "text/plain; version=0.0.4; charset=utf-8" is named by its media type, "text/plain".
            const auto media_type = route.content_type.substr(0, route.content_type.find(';'));
            EXPECT_EQ(responses.at("200").at("content").at(media_type).at("schema"), route.answer_schema) << route.path;
        } else {
            EXPECT_EQ(schema_of("200"), route.answer_schema) << route.path;
        }
        const auto& shape = route.answer_schema.as_object();
        // Shapes without "properties" skip the member checks; their schema has already been
        // compared as a whole above.
        if (shape.contains("properties")) {
            // Every member is named with its type, and all are required.
            EXPECT_EQ(shape.at("required").as_array().size(), shape.at("properties").as_object().size()) << route.path;
            for (const auto& [name, member] : shape.at("properties").as_object())
                EXPECT_TRUE(member.as_object().contains("type") || member.as_object().contains("$ref"))
                    << route.path << " " << std::string_view(name);
        }
        // Errors must point to the shared schema by reference; a copy of it written out in place
        // would not be equal.
        const boost::json::value detail_ref = boost::json::object{{"$ref", "#/components/schemas/ErrorDetail"}};
        EXPECT_EQ(schema_of("500"), detail_ref) << route.path;
        // Checked in both directions: a 404 described for a route that cannot give one fails just
        // like a missing one.
        EXPECT_EQ(responses.contains("404"), route.may_be_not_found) << route.path;
        if (route.may_be_not_found) {
            EXPECT_EQ(schema_of("404"), detail_ref) << route.path;
        }
        // A route that waits for a run can be too busy to wait; a verdict that is not good is a 503 of its own shape.
        EXPECT_EQ(responses.contains("503"), route.may_be_busy || !route.answer_503.empty()) << route.path;
        if (route.may_be_busy) {
            EXPECT_EQ(schema_of("503"), detail_ref) << route.path;
        }
        // Here the 503 carries the normal answer's schema, while a busy route's 503 carries the
        // error detail. A route with both settings could pass only if the two schemas were the
        // same.
        if (!route.answer_503.empty()) {
            EXPECT_EQ(schema_of("503"), route.answer_schema) << route.path;
            EXPECT_EQ(responses.at("503").at("description").as_string(), route.answer_503) << route.path;
        }
    }
}
