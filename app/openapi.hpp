#pragma once

#include "app/json.hpp"
#include "app/routes.hpp"

#include <vector>

// The OpenAPI 3 description of the service, built from its metadata and routes.
JsonValue openapi_description(const std::vector<Route>& routes);
