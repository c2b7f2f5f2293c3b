#pragma once

#include "containers/engine/engine_client.hpp"

#include <optional>
#include <string>

namespace nimbrel::containers {

// How one collection ended, as the scrapes see it.
struct ContainerCollection {
    std::optional<EngineFigures> figures;  // or
    std::string failure;                   // why there are none
    bool absent = false;                   // the failure: no Docker daemon's socket at the address
    std::string text;                      // the figures' metric families, written once for all its scrapes
    double duration_seconds = 0;           // how long the collection took
    bool failed() const { return !figures; }
};

}  // namespace nimbrel::containers
