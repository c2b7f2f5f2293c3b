/*
 * Turns a health verdict into its JSON answer. healthy() decides both the flag in the body and the
 * status, so the two agree, and without problems the list is there but empty.
 */
#include "app/health.hpp"

#include "core/json.hpp"

namespace nimbrel::app {

http::Answer health_answer(const statefiles::HealthVerdict& verdict) {
    core::JsonArray problems;
    for (const auto& p : verdict.problems)
        problems.push_back(core::JsonObject{{"kind", p.kind}, {"name", p.name}, {"problem", p.problem}});
    core::JsonObject body{{"healthy", verdict.healthy()}, {"problems", std::move(problems)}};
    return {.status = verdict.healthy() ? 200u : 503u, .body = core::to_json_text(body), .cache_control = "no-store"};
}

}  // namespace nimbrel::app
