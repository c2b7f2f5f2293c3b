#pragma once

#include "http/answer.hpp"
#include "http/openapi.hpp"
#include "http/route.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::http {

// The routes with their paths split into segments once, and the API description.
struct Router {
    struct CompiledRoute {
        const Route* route;
        std::vector<std::string> segments;  // "" where the path parameter stands
        int param_index;                    // -1 without a parameter
    };
    std::vector<Route> routes;
    std::vector<CompiledRoute> compiled;
    std::string openapi_json;
    std::string docs_page;
};

inline constexpr std::string_view kOpenapiPath = "/openapi.json";

Router make_router(std::vector<Route> routes, const ApiInfo& info);

// What a request asks for: a route with its decoded parameter, or a fixed answer.
struct Dispatch {
    const Route* route = nullptr;  // null when `answer` is the whole answer
    std::string param;
    Answer answer;
};

// Matches the method and the request target (origin form; the query is ignored).
// Unknown paths give 404, other methods on a route's path 405, a target that
// cannot be parsed 400. A path with a trailing "/" is not the route's path.
// The request's Accept-Encoding matters only for the documentation's files.
Dispatch dispatch(const Router& router, std::string_view method, std::string_view target,
                  std::string_view accept_encoding = {});

// The query of a request target, without its "?" (empty for none).
std::string_view query_of(std::string_view target);

// Calls the route's handler; a failure it throws is given to `reply` as its answer.
Withdraw call_handler(const Route& route, const Request& request, const Reply& reply);

// What `make` gives, or the failure it throws.
Result result_of(const std::function<Result()>& make);

// The answer for a handler's result: its body is a 200 of the route's content
// type, a whole answer (status and headers with the body) is taken as it is, its HttpError its status with {"detail"}, any other failure the
// generic 500, reported on the log with the request line.
Answer answer_of(const Route& route, Result result, std::string_view target);

// The route's answer without a connection (tests, fuzzing): its blocking work
// is done on the calling thread, so a handler that answers at all answers
// before this returns; none when it does not.
std::optional<Answer> answer_in_place(const Route& route, const std::string& param, std::string_view target);

// A route's answer as sent: a 200 of a compressing route gzip-compressed when
// the client takes gzip, one kept compressed expanded when it does not (and
// either marked as varying with Accept-Encoding).
Answer encoded_for(const Route& route, Answer answer, bool accepts_gzip);

}  // namespace nimbrel::http
