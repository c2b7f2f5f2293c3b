#pragma once

#include "containers/figures_source.hpp"
#include "core/metrics_text.hpp"

namespace nimbrel::containers {

// The containers' source of a scrape, from the collection that serves it:
// nimbrel_container_* per running container (labels name and id) and
// nimbrel_docker_* for the daemon, or the collection's failure. Its reading
// took as long as that collection. The collection must outlive the collector.
core::Collector container_collector(const ContainerCollection& collection);

}  // namespace nimbrel::containers
