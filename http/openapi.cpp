/*
 * Builds the OpenAPI document as one JSON value, route by route. openapi_description() puts each
 * route's operation() under its path as a GET, and small helpers wrap schemas into content and
 * answer objects. Error answers refer to a shared ErrorDetail schema by name, which the components
 * section at the end defines.
 */
#include "http/openapi.hpp"

namespace nimbrel::http {

namespace {

core::JsonValue content(std::string_view media_type, core::JsonValue schema) {
    return core::JsonObject{{media_type, core::JsonObject{{"schema", std::move(schema)}}}};
}

core::JsonValue json_content(core::JsonValue schema) { return content(kJsonContentType, std::move(schema)); }

// "text/plain; version=0.0.4" is named by its media type, "text/plain".
std::string_view media_type_of(std::string_view content_type) {
    // Without a ';' the whole text is returned. The result is a view into the argument and lives
    // no longer than its characters.
    auto end = content_type.find(';');
    return content_type.substr(0, end == std::string_view::npos ? content_type.size() : end);
}

// The reference resolves only while openapi_description() defines a schema under this same name.
core::JsonValue error_answer(std::string_view description) {
    return core::JsonObject{{"description", description},
                            {"content", json_content(core::JsonObject{{"$ref", "#/components/schemas/ErrorDetail"}})}};
}

core::JsonValue operation(const Route& route) {
    core::JsonObject op;
    op["tags"] = core::JsonArray{route.tag};
    op["summary"] = route.summary;
    op["operationId"] = route.name;
    core::JsonArray parameters;
    // Each {name} in the path becomes a required string parameter: in "/items/{id}/log" the braces
    // are at 7 and 10, so the name is the 2 characters from 8, "id".
    for (std::size_t open = route.path.find('{'); open != std::string_view::npos;
         open = route.path.find('{', open + 1)) {
        auto close = route.path.find('}', open);
        parameters.push_back(core::JsonObject{{"name", route.path.substr(open + 1, close - open - 1)},
                                              {"in", "path"},
                                              {"required", true},
                                              {"schema", core::JsonObject{{"type", "string"}}}});
    }
    for (const auto& parameter : route.query_parameters) parameters.push_back(parameter);
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    core::JsonObject responses;
    auto answer = [&](std::string_view description) {
        return core::JsonObject{{"description", description},
                                {"content", content(media_type_of(route.content_type), route.answer_schema)}};
    };
    responses["200"] = answer("Successful Response");
    // Only a route that takes a query can be asked a bad one.
    if (!route.query_parameters.empty()) responses["400"] = error_answer("Bad query");
    if (route.may_be_not_found) responses["404"] = error_answer("Not found");
    responses["500"] = error_answer("Internal error");
    // This 503 carries the route's own content type and schema, as the 200 does, while the busy
    // one carries ErrorDetail.
    if (!route.answer_503.empty()) responses["503"] = answer(route.answer_503);
    if (route.may_be_busy) responses["503"] = error_answer("Too many requests are waiting");
    op["responses"] = std::move(responses);
    return op;
}

}  // namespace

core::JsonValue openapi_description(const ApiInfo& info, const std::vector<Route>& routes) {
    core::JsonObject paths;
    // Paths are the keys, so each route needs a path of its own.
    for (const auto& route : routes) paths[route.path] = core::JsonObject{{"get", operation(route)}};
    core::JsonObject error_detail{{"type", "object"},
                                  {"properties", core::JsonObject{{"detail", core::JsonObject{{"type", "string"}}}}},
                                  {"required", core::JsonArray{"detail"}}};
    return core::JsonObject{
        {"openapi", "3.0.3"},
        {"info", core::JsonObject{{"title", info.title}, {"description", info.description}, {"version", info.version}}},
        {"paths", std::move(paths)},
        {"components", core::JsonObject{{"schemas", core::JsonObject{{"ErrorDetail", std::move(error_detail)}}}}},
    };
}

}  // namespace nimbrel::http
