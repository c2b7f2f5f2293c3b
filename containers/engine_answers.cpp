/*
 * Turns the daemon's JSON into plain structs in two steps: the text is parsed and its outer shape
 * checked, then members are looked up by key or path. A wrong outer shape, or a listed container
 * without an id, throws; a missing or mistyped figure does not, and becomes zero, an empty text or
 * an empty optional depending on the field. The lookup helpers return pointers into the parsed
 * value, so that value must stay alive while they are used. No state is kept between calls.
 */
#include "containers/engine_answers.hpp"

#include "core/json.hpp"

#include <boost/json/parse.hpp>

#include <initializer_list>
#include <stdexcept>

namespace nimbrel::containers {

namespace {

core::JsonObject parse_object(std::string_view json, std::string_view what) {
    boost::system::error_code ec;
    // With `ec` a syntax error is returned and not thrown, so the message below can name `what`.
    core::JsonValue value = boost::json::parse(json, ec);
    if (ec) throw std::runtime_error(std::string(what) + " is not JSON: " + ec.message());
    if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
    return std::move(value.get_object());
}

// The member at the end of `path`, or null when any step is missing or no object.
const core::JsonValue* member_at(const core::JsonObject& object, std::initializer_list<std::string_view> path) {
    const core::JsonObject* current = &object;
    const core::JsonValue* found = nullptr;
    for (auto key : path) {
        // The step before found a value that is no object, so there is nothing to look the next
        // key up in.
        if (!current) return nullptr;
        found = current->if_contains(key);
        if (!found) return nullptr;
        // Null for a plain value, which is fine at the last key: for memory_stats, usage the loop
        // ends there and `found` is the number.
        current = found->if_object();
    }
    return found;
}

// The parser stores a whole number as int64 when it fits, as uint64 when it is larger, and others
// as double, so all three kinds are tried. A number written as a string gives nothing.
std::optional<double> number_of(const core::JsonValue* value) {
    if (!value) return std::nullopt;
    if (value->is_uint64()) return static_cast<double>(value->get_uint64());
    if (value->is_int64()) return static_cast<double>(value->get_int64());
    if (value->is_double()) return value->get_double();
    return std::nullopt;
}

std::optional<double> number_at(const core::JsonObject& object, std::initializer_list<std::string_view> path) {
    return number_of(member_at(object, path));
}

std::string text_at(const core::JsonObject& object, std::string_view key) {
    const core::JsonValue* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

std::vector<ContainerListing> read_container_list(std::string_view json) {
    boost::system::error_code ec;
    core::JsonValue value = boost::json::parse(json, ec);
    if (ec) throw std::runtime_error("the container list is not JSON: " + ec.message());
    if (!value.is_array()) throw std::runtime_error("the container list is not a JSON array");
    std::vector<ContainerListing> containers;
    for (const auto& item : value.get_array()) {
        const core::JsonObject* container = item.if_object();
        const core::JsonValue* id = container ? container->if_contains("Id") : nullptr;
        // One entry without a usable id fails the whole list, whereas a missing name merely leaves
        // `name` empty.
        if (!id || !id->is_string() || id->get_string().empty())
            throw std::runtime_error("a container of the list has no Id");
        ContainerListing listing{std::string(id->get_string()), {}};
        if (const core::JsonValue* names = container->if_contains("Names");
            names && names->is_array() && !names->get_array().empty() && names->get_array()[0].is_string()) {
            std::string_view name = names->get_array()[0].get_string();
            // "/web" becomes "web"; a name without the slash is kept whole.
            if (name.starts_with('/')) name.remove_prefix(1);
            listing.name = name;
        }
        containers.push_back(std::move(listing));
    }
    return containers;
}

ContainerFigures read_container_stats(const ContainerListing& container, std::string_view json) {
    const core::JsonObject stats = parse_object(json, "the stats of container " + container.name);
    ContainerFigures figures;
    // An id shorter than 12 characters is taken whole.
    figures.id = container.id.substr(0, 12);
    figures.name = container.name;
    // Nanoseconds of CPU time, user and system.
    figures.cpu_seconds = number_at(stats, {"cpu_stats", "cpu_usage", "total_usage"}).value_or(0) / 1e9;

    // Without a usage figure both memory fields stay empty, the limit too, even if the daemon
    // gives one.
    if (auto usage = number_at(stats, {"memory_stats", "usage"})) {
        // The inactive page cache can be reclaimed at once: cgroup v1 counts it
        // as total_inactive_file, cgroup v2 as inactive_file.
        double used = *usage;
        auto v1 = number_at(stats, {"memory_stats", "stats", "total_inactive_file"});
        auto v2 = number_at(stats, {"memory_stats", "stats", "inactive_file"});
        // Subtracted only when smaller than the usage, so the result stays above zero. A usage of
        // 500 with a total_inactive_file of 120 gives 380; if that member is missing or not below
        // 500, an inactive_file of 100 gives 400. At most one of the two is taken off.
        if (v1 && *v1 < used)
            used -= *v1;
        else if (v2 && *v2 < used)
            used -= *v2;
        figures.memory_usage_bytes = used;
        figures.memory_limit_bytes = number_at(stats, {"memory_stats", "limit"});
    }

    if (const core::JsonValue* networks = member_at(stats, {"networks"}); networks && networks->is_object()) {
        for (const auto& network : networks->get_object()) {
            if (!network.value().is_object()) continue;
            const core::JsonObject& counts = network.value().get_object();
            // Two networks that received 100 and 50 bytes give 150; one without the count adds
            // nothing.
            figures.network_receive_bytes += number_of(counts.if_contains("rx_bytes")).value_or(0);
            figures.network_transmit_bytes += number_of(counts.if_contains("tx_bytes")).value_or(0);
        }
    }

    // A null or missing list is skipped here, which leaves both block totals at zero.
    if (const core::JsonValue* entries = member_at(stats, {"blkio_stats", "io_service_bytes_recursive"});
        entries && entries->is_array()) {
        for (const auto& entry : entries->get_array()) {
            if (!entry.is_object()) continue;
            const std::string op = text_at(entry.get_object(), "op");
            const double bytes = number_of(entry.get_object().if_contains("value")).value_or(0);
            // cgroup v1 writes "Read" and "Write", cgroup v2 "read" and "write".
            if (op == "Read" || op == "read") figures.block_read_bytes += bytes;
            // Entries add up per direction, as there can be one per device; an entry with any
            // other `op` counts in neither total.
            if (op == "Write" || op == "write") figures.block_write_bytes += bytes;
        }
    }

    // Stays empty when the daemon gives no number, unlike the counters above, which fall back to
    // zero.
    figures.pids = number_at(stats, {"pids_stats", "current"});
    return figures;
}

DaemonFigures read_daemon_info(std::string_view json) {
    const core::JsonObject info = parse_object(json, "the daemon's info");
    DaemonFigures figures;
    // A missing count reads as 0, the same as a real zero; only text that is not a JSON object
    // throws.
    figures.running = number_at(info, {"ContainersRunning"}).value_or(0);
    figures.paused = number_at(info, {"ContainersPaused"}).value_or(0);
    figures.stopped = number_at(info, {"ContainersStopped"}).value_or(0);
    figures.images = number_at(info, {"Images"}).value_or(0);
    figures.storage_driver = text_at(info, "Driver");
    figures.server_version = text_at(info, "ServerVersion");
    return figures;
}

}  // namespace nimbrel::containers
