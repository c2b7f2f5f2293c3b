#pragma once

#include "core/http_error.hpp"
#include "core/json.hpp"
#include "http/answer.hpp"
#include "http/reply.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::http {

// Takes a waiting request off what it waits for, when its client has gone.
using Withdraw = std::function<void()>;

// Hands blocking work to the server's threads for it (child processes, the
// Docker daemon's API), off the I/O threads.
using RunBlocking = std::function<void(std::function<void()>)>;

// What a handler is given.
struct Request {
    const std::string& param;         // the path parameter, decoded; empty for routes without one
    const RunBlocking& run_blocking;  // for work that blocks
    // On a compressing route: the client takes gzip, so the answer may come
    // compressed already (Content-Encoding gzip).
    bool accepts_gzip = false;
    std::string_view query = {};  // the target's query, as sent (percent-encoded), without the "?"
};

// A route's handler. Called on an I/O thread, it must not block there: it
// answers through `reply`, at once or later from any thread, and returns what
// withdraws the request when its client leaves before the answer (nothing
// once it has answered). A failure it throws is its answer too.
using Handler = std::function<Withdraw(const Request& request, Reply reply)>;

// One row of the route table; set its fields by name.
struct Route {
    std::string_view path = {};  // "{name}" marks a one-segment path parameter
    std::string_view summary = {};
    std::string_view tag = {};
    std::string_view name = {};  // the handler's name, the operation's id
    Handler handler = {};
    bool may_be_not_found = false;  // can answer 404
    bool may_be_busy = false;       // can answer 503: too many requests wait for what it waits on
    core::JsonValue answer_schema = {};  // OpenAPI schema of the 200 body
    // A route that answers 503 with a body of that same schema (a verdict that
    // is not good) describes that answer so; empty for none.
    std::string_view answer_503 = {};
    // OpenAPI parameter objects of its query ("in": "query"); a route with
    // some answers 400 to a query it cannot take.
    core::JsonArray query_parameters = {};
    std::string_view content_type = kJsonContentType;
    // Its 200 body is gzip-compressed for a client whose Accept-Encoding takes
    // gzip; one kept compressed (Content-Encoding gzip) is expanded for any other.
    bool compress = false;
};

}  // namespace nimbrel::http
