#pragma once

#include "app/version.hpp"
#include "http/openapi.hpp"

namespace nimbrel::app {

inline constexpr const char* kTitle = "Nimbrel System Stats API";
inline constexpr const char* kDescription = "API for accessing system statistics on Nimbrel.";

// What the API description and the documentation page say of the service.
inline constexpr http::ApiInfo kApiInfo{kTitle, kDescription, VERSION};

}  // namespace nimbrel::app
