#include "app/routes.hpp"

namespace {

JsonValue string_member() { return JsonObject{{"type", "string"}}; }
JsonValue integer_member() { return JsonObject{{"type", "integer"}}; }
JsonValue number_member() { return JsonObject{{"type", "number"}}; }

// An object schema whose members are all present, in this order.
JsonValue object_schema(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
    JsonObject properties;
    JsonArray required;
    for (const auto& [name, schema] : members) {
        properties[name] = schema;
        required.emplace_back(name);
    }
    return JsonObject{{"type", "object"}, {"properties", properties}, {"required", required}};
}

}  // namespace

std::vector<Route> make_routes(const Sources& sources) {
    std::vector<Route> routes;
    routes.push_back({"/api/ram", "Get RAM usage information", "RAM", "get_ram",
                      [path = sources.meminfo](const std::string&) { return get_ram(path); }, false, false,
                      object_schema({{"total_memory_kb", string_member()},
                                     {"free_memory_kb", string_member()},
                                     {"available_memory_kb", string_member()},
                                     {"cached_memory_kb", string_member()},
                                     {"buffer_memory_kb", string_member()},
                                     {"used_memory_percent", number_member()}})});
    routes.push_back({"/api/loadavg", "Get system load average", "System", "get_loadavg",
                      [path = sources.loadavg](const std::string&) { return get_loadavg(path); }, false, false,
                      object_schema({{"load_avg_1m", string_member()},
                                     {"load_avg_5m", string_member()},
                                     {"load_avg_15m", string_member()}})});
    routes.push_back({"/api/uptime", "Get system uptime", "System", "get_uptime",
                      [path = sources.uptime](const std::string&) { return get_uptime(path); }, false, false,
                      object_schema({{"uptime_seconds", number_member()},
                                     {"uptime_days", integer_member()},
                                     {"uptime_hours", integer_member()},
                                     {"uptime_minutes", integer_member()},
                                     {"uptime_seconds_remainder", integer_member()}})});
    return routes;
}
