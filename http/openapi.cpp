#include "http/openapi.hpp"


namespace {

JsonValue content(std::string_view media_type, JsonValue schema) {
    return JsonObject{{media_type, JsonObject{{"schema", std::move(schema)}}}};
}

JsonValue json_content(JsonValue schema) {
    return content(kJsonContentType, std::move(schema));
}

// "text/plain; version=0.0.4" is named by its media type, "text/plain".
std::string_view media_type_of(std::string_view content_type) {
    auto end = content_type.find(';');
    return content_type.substr(0, end == std::string_view::npos ? content_type.size() : end);
}

JsonValue error_answer(std::string_view description) {
    return JsonObject{{"description", description},
                      {"content", json_content(JsonObject{{"$ref", "#/components/schemas/ErrorDetail"}})}};
}

JsonValue operation(const Route& route) {
    JsonObject op;
    op["tags"] = JsonArray{route.tag};
    op["summary"] = route.summary;
    op["operationId"] = route.name;
    JsonArray parameters;
    for (std::size_t open = route.path.find('{'); open != std::string_view::npos;
         open = route.path.find('{', open + 1)) {
        auto close = route.path.find('}', open);
        parameters.push_back(JsonObject{{"name", route.path.substr(open + 1, close - open - 1)},
                                        {"in", "path"},
                                        {"required", true},
                                        {"schema", JsonObject{{"type", "string"}}}});
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    JsonObject responses;
    auto answer = [&](std::string_view description) {
        return JsonObject{{"description", description},
                          {"content", content(media_type_of(route.content_type), route.answer_schema)}};
    };
    responses["200"] = answer("Successful Response");
    if (route.may_be_not_found) responses["404"] = error_answer("Not found");
    responses["500"] = error_answer("Internal error");
    if (!route.answer_503.empty()) responses["503"] = answer(route.answer_503);
    if (route.wait_for_answer) responses["503"] = error_answer("Too many requests are waiting");
    op["responses"] = std::move(responses);
    return op;
}

}  // namespace

JsonValue openapi_description(const ApiInfo& info, const std::vector<Route>& routes) {
    JsonObject paths;
    for (const auto& route : routes) paths[route.path] = JsonObject{{"get", operation(route)}};
    JsonObject error_detail{{"type", "object"},
                            {"properties", JsonObject{{"detail", JsonObject{{"type", "string"}}}}},
                            {"required", JsonArray{"detail"}}};
    return JsonObject{
        {"openapi", "3.0.3"},
        {"info", JsonObject{{"title", info.title}, {"description", info.description}, {"version", info.version}}},
        {"paths", std::move(paths)},
        {"components", JsonObject{{"schemas", JsonObject{{"ErrorDetail", std::move(error_detail)}}}}},
    };
}
