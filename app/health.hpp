#pragma once

#include "http/answer.hpp"
#include "statefiles/health.hpp"

namespace nimbrel::app {

// The answer of "/api/health": {"healthy": ..., "problems": [{"kind", "name",
// "problem"}, ...]}, 200 when healthy and 503 when not, the convention of
// health checks that uptime monitors poll; never cached, as each is a fresh look.
http::Answer health_answer(const statefiles::HealthVerdict& verdict);

}  // namespace nimbrel::app
