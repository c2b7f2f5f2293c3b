/*
 * Answers without touching the host: reading figures throws CgroupUnreadable with the container's
 * name, and the problem check returns a fixed, non-empty reason.
 */
#include "containers/cgroup_figures.hpp"

namespace nimbrel::containers {

ContainerFigures read_cgroup_figures(const CgroupHost&, const ContainerListing& container, long) {
    throw CgroupUnreadable("the cgroups of container " + container.name + " are not read yet");
}

std::string cgroup_reading_problem(const CgroupHost&, long) { return "reading the cgroups is not built yet"; }

}  // namespace nimbrel::containers
