#pragma once

#include "containers/engine/container_collection.hpp"
#include "core/metrics_text.hpp"

#include <memory>
#include <string>

namespace nimbrel::containers {

// The metric families of a collection's figures: nimbrel_container_* per
// container (labels name and id; the state, health, restart and end of every
// one, the resources of the running ones) and nimbrel_docker_* for the daemon.
std::string container_families(const EngineFigures& figures);

// The containers' source of a scrape, from the collection that serves it: its
// families' text; or the collection's failure, or its absence
// (no Docker here). What a collection cut short did read is given, with a
// failure. Its reading took as long as that collection. The text is the
// collection's own, shared by all the scrapes it serves.
core::Collector container_collector(std::shared_ptr<const ContainerCollection> collection);

}  // namespace nimbrel::containers
