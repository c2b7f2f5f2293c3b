#include "app/health.hpp"

#include "core/json.hpp"

Answer health_answer(const HealthVerdict& verdict) {
    JsonArray problems;
    for (const auto& p : verdict.problems)
        problems.push_back(JsonObject{{"kind", p.kind}, {"name", p.name}, {"problem", p.problem}});
    JsonObject body{{"healthy", verdict.healthy()}, {"problems", std::move(problems)}};
    return {.status = verdict.healthy() ? 200u : 503u, .body = to_json_text(body), .cache_control = "no-store"};
}
