#pragma once

#include "core/json.hpp"
#include "http/route.hpp"

#include <string_view>
#include <vector>

namespace nimbrel::http {

// What the API description says of the service as a whole.
struct ApiInfo {
    std::string_view title;
    std::string_view description;
    std::string_view version;
};

// The OpenAPI 3 description of the service, built from its metadata and routes.
core::JsonValue openapi_description(const ApiInfo& info, const std::vector<Route>& routes);

}  // namespace nimbrel::http
