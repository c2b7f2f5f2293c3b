/*
 * Reads the daemon's JSON answers into plain structs that own their strings, so the JSON can go
 * once a reader returns. Each reader parses the whole text, then picks members through small
 * helpers that treat a missing member and one of the wrong type alike. What a result can't do
 * without, such as a container's Id or an inspection's State, throws std::runtime_error; the rest
 * falls back to 0, an empty string or an empty optional. A container's id is cut to 12 characters
 * in its status and figures, while the listing keeps it in full.
 */
#include "containers/engine/engine_answers.hpp"

#include "core/json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <initializer_list>
#include <stdexcept>

namespace nimbrel::containers {

namespace {

// Parses with an error code so that the exception can say which answer was bad: `what` begins the
// message.
core::JsonObject parse_object(std::string_view json, std::string_view what) {
    boost::system::error_code ec;
    core::JsonValue value = boost::json::parse(json, ec);
    if (ec) throw std::runtime_error(std::string(what) + " is not JSON: " + ec.message());
    if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
    // Moves the members out of the local value, which spares a copy of the whole tree.
    return std::move(value.get_object());
}

// The member at the end of `path`, or null when any step is missing or no object.
const core::JsonValue* member_at(const core::JsonObject& object, std::initializer_list<std::string_view> path) {
    const core::JsonObject* current = &object;
    const core::JsonValue* found = nullptr;
    for (auto key : path) {
        if (!current) return nullptr;
        found = current->if_contains(key);
        if (!found) return nullptr;
        // Null when the member is no object. That is fine at the last step, where `found` is the
        // result; with a step still to go, the next round returns null.
        current = found->if_object();
    }
    return found;
}

// The parser keeps a whole number as a signed or unsigned 64-bit integer and others as a double,
// so all three kinds are asked for. Above 2^53 the conversion to double may round.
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

// One entry without a usable Id fails the whole list, rather than leaving a container out
// unnoticed.
std::vector<ContainerListing> read_container_list(std::string_view json) {
    boost::system::error_code ec;
    // Read at every collection, a few hundred bytes per container: its values
    // live in blocks of one arena, freed at once, rather than one by one.
    boost::json::monotonic_resource arena;
    // The arena is declared before the value that lives in it and so is destroyed after it. The
    // listings copy their strings out, and nothing returned points into the arena.
    core::JsonValue value = boost::json::parse(json, ec, &arena);
    if (ec) throw std::runtime_error("the container list is not JSON: " + ec.message());
    if (!value.is_array()) throw std::runtime_error("the container list is not a JSON array");
    std::vector<ContainerListing> containers;
    for (const auto& item : value.get_array()) {
        const core::JsonObject* container = item.if_object();
        const core::JsonValue* id = container ? container->if_contains("Id") : nullptr;
        if (!id || !id->is_string() || id->get_string().empty())
            throw std::runtime_error("a container of the list has no Id");
        ContainerListing listing{std::string(id->get_string()), {}, text_at(*container, "State"),
                                 text_at(*container, "Image")};
        // Takes the first name only and drops its leading slash: "/web" becomes "web". Without
        // names the listing's name stays empty.
        if (const core::JsonValue* names = container->if_contains("Names");
            names && names->is_array() && !names->get_array().empty() && names->get_array()[0].is_string()) {
            std::string_view name = names->get_array()[0].get_string();
            if (name.starts_with('/')) name.remove_prefix(1);
            listing.name = name;
        }
        containers.push_back(std::move(listing));
    }
    return containers;
}

// Joins what the list said with the inspection: name and image come from the listing, and the
// image is looked up under Config only when the listing has none.
ContainerStatus read_container_inspect(const ContainerListing& container, std::string_view json) {
    const core::JsonObject inspect = parse_object(json, "the inspection of container " + container.name);
    ContainerStatus status;
    status.id = container.id.substr(0, 12);
    status.name = container.name;
    status.image = container.image;
    if (status.image.empty())
        if (const core::JsonValue* image = member_at(inspect, {"Config", "Image"}); image && image->is_string())
            status.image = image->get_string();
    const core::JsonValue* state = inspect.if_contains("State");
    if (!state || !state->is_object())
        throw std::runtime_error("the inspection of container " + container.name + " has no State");
    const core::JsonObject& s = state->get_object();
    status.state = text_at(s, "Status");
    // The listed state stands in when the inspection gives no Status.
    if (status.state.empty()) status.state = container.state;
    // A container without a health check has no Health, or one of status "none".
    if (const core::JsonValue* health = member_at(s, {"Health", "Status"}); health && health->is_string())
        if (std::string_view h = health->get_string(); h != "none") status.health = h;
    status.restart_count = number_at(inspect, {"RestartCount"}).value_or(0);
    if (const core::JsonValue* oom = s.if_contains("OOMKilled"); oom && oom->is_bool())
        status.oom_killed = oom->get_bool();
    status.exit_code = number_at(s, {"ExitCode"}).value_or(0);
    status.started_seconds = unix_seconds_of(text_at(s, "StartedAt"));
    // The daemon gives Pid 0 for a container that isn't running; it is left unset, so 0 is not
    // taken for a process.
    if (auto pid = number_at(s, {"Pid"}); pid && *pid > 0) status.pid = static_cast<long>(*pid);
    return status;
}

// Gives Unix seconds in UTC, or nothing when the text departs from the form below, including when
// anything follows the zone.
std::optional<double> unix_seconds_of(std::string_view time) {
    // 2026-12-17T08:35:25[.123456789](Z|+01:00)
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        // Checked before any character is read, so a text that is too short gives no value instead
        // of a read past its end.
        if (at + count > time.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (time[i] < '0' || time[i] > '9') return std::nullopt;
            value = value * 10 + (time[i] - '0');
        }
        return value;
    };
    auto at_is = [&](std::size_t at, char c) { return at < time.size() && time[at] == c; };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !at_is(4, '-') || !at_is(7, '-') ||
        !(at_is(10, 'T') || at_is(10, ' ')) || !at_is(13, ':') || !at_is(16, ':'))
        return std::nullopt;
    if (*year <= 1) return std::nullopt;  // the zero time: it never started
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
    // ok() refuses dates such as 30 February. Second 60 is let through for a leap second.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // The first position after the seconds: "2026-12-17T08:35:25" is 19 characters long.
    std::size_t at = 19;
    double fraction = 0;
    if (at_is(at, '.')) {
        double scale = 0.1;
        // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01. A point
        // with no digits after it adds 0.
        for (++at; at < time.size() && time[at] >= '0' && time[at] <= '9'; ++at, scale /= 10)
            fraction += (time[at] - '0') * scale;
    }
    int offset_seconds = 0;
    // Nothing to do for Z, as the offset is already 0; the branch keeps it from being refused
    // below.
    if (at_is(at, 'Z') && at + 1 == time.size()) {
    } else if ((at_is(at, '+') || at_is(at, '-')) && at + 6 == time.size() && at_is(at + 3, ':')) {
        const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om) return std::nullopt;
        // "+01:00" gives 3600 and "-01:00" gives -3600. The offset is subtracted at the end, so
        // 08:35:25+01:00 counts as 07:35:25 UTC.
        offset_seconds = (time[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    const auto days = sys_days(date).time_since_epoch().count();
    // For 1970-01-02T00:00:10Z, one day since the epoch gives 86400 + 10 = 86410. The days are
    // made a double first, so the product can't overflow an integer.
    return static_cast<double>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds + fraction;
}

// Reads one stats answer. CPU time and the byte counts fall back to 0, while memory and pids stay
// empty when not given.
ContainerFigures read_container_stats(const ContainerListing& container, std::string_view json) {
    const core::JsonObject stats = parse_object(json, "the stats of container " + container.name);
    ContainerFigures figures;
    figures.id = container.id.substr(0, 12);
    figures.name = container.name;
    // Nanoseconds of CPU time, user and system.
    figures.cpu_seconds = number_at(stats, {"cpu_stats", "cpu_usage", "total_usage"}).value_or(0) / 1e9;

    if (auto usage = number_at(stats, {"memory_stats", "usage"})) {
        // The inactive page cache can be reclaimed at once: cgroup v1 counts it
        // as total_inactive_file, cgroup v2 as inactive_file.
        double used = *usage;
        // Cgroup v1 can give both names, so the total, which takes in child cgroups, is tried
        // first. With a usage of 500 and an inactive 120 the result is 380. A cache figure not
        // below the usage is passed over, which keeps the result above zero.
        auto v1 = number_at(stats, {"memory_stats", "stats", "total_inactive_file"});
        auto v2 = number_at(stats, {"memory_stats", "stats", "inactive_file"});
        if (v1 && *v1 < used)
            used -= *v1;
        else if (v2 && *v2 < used)
            used -= *v2;
        figures.memory_usage_bytes = used;
        figures.memory_limit_bytes = number_at(stats, {"memory_stats", "limit"});
    }

    if (const core::JsonValue* networks = member_at(stats, {"networks"}); networks && networks->is_object()) {
        // Adds up all networks whatever their names: 100 bytes received on one and 50 on another
        // give 150.
        for (const auto& network : networks->get_object()) {
            if (!network.value().is_object()) continue;
            const core::JsonObject& counts = network.value().get_object();
            figures.network_receive_bytes += number_of(counts.if_contains("rx_bytes")).value_or(0);
            figures.network_transmit_bytes += number_of(counts.if_contains("tx_bytes")).value_or(0);
        }
    }

    if (const core::JsonValue* entries = member_at(stats, {"blkio_stats", "io_service_bytes_recursive"});
        entries && entries->is_array()) {
        // There is an entry per device and operation, so the sums run over all devices. Other
        // operations are skipped; a "Total" entry would count the same bytes again.
        for (const auto& entry : entries->get_array()) {
            if (!entry.is_object()) continue;
            const std::string op = text_at(entry.get_object(), "op");
            const double bytes = number_of(entry.get_object().if_contains("value")).value_or(0);
            // cgroup v1 writes "Read" and "Write", cgroup v2 "read" and "write".
            if (op == "Read" || op == "read") figures.block_read_bytes += bytes;
            if (op == "Write" || op == "write") figures.block_write_bytes += bytes;
        }
    }

    figures.pids = number_at(stats, {"pids_stats", "current"});
    return figures;
}

// Counts that are missing read as 0 and names as empty; only an answer that is no JSON object
// throws.
DaemonFigures read_daemon_info(std::string_view json) {
    const core::JsonObject info = parse_object(json, "the daemon's info");
    DaemonFigures figures;
    figures.running = number_at(info, {"ContainersRunning"}).value_or(0);
    figures.paused = number_at(info, {"ContainersPaused"}).value_or(0);
    figures.stopped = number_at(info, {"ContainersStopped"}).value_or(0);
    figures.images = number_at(info, {"Images"}).value_or(0);
    figures.storage_driver = text_at(info, "Driver");
    figures.server_version = text_at(info, "ServerVersion");
    return figures;
}

// Brings both shapes of an event to one type, action and id. The newer members are read first and
// the older ones fill just the gaps.
EngineEvent read_event(std::string_view json) {
    const core::JsonObject event = parse_object(json, "an event of the Docker daemon");
    EngineEvent read{text_at(event, "Type"), text_at(event, "Action"), {}};
    if (const core::JsonValue* id = member_at(event, {"Actor", "ID"}); id && id->is_string()) read.id = id->get_string();
    // Daemons before API 1.22 give only "status" and "id".
    if (read.action.empty()) read.action = text_at(event, "status");
    if (read.id.empty()) read.id = text_at(event, "id");
    // Has to follow the id's fallback: an event with an id and no type is taken for a container's.
    if (read.type.empty() && !read.id.empty()) read.type = "container";
    if (read.action.empty()) throw std::runtime_error("an event of the Docker daemon says nothing happened");
    return read;
}

}  // namespace nimbrel::containers
