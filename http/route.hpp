#pragma once

#include "core/json.hpp"
#include "core/waiting.hpp"
#include "http/answer.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A handler takes its path parameter (empty for routes without one) and
// returns the answer (a value, a shared one, or already written as text), or
// throws HttpError. It runs on an I/O thread.
using Handler = std::function<HandlerAnswer(const std::string& param)>;

// A route that waits on something slow: called on an I/O thread, it must not
// block there. It replies once, at once or when what it waits for is done,
// hands the blocking work to `run_blocking`, and returns what withdraws the
// request when its client leaves.
using WaitingHandler = std::function<Withdraw(const std::string& param, Reply reply, const RunBlocking& run_blocking)>;

// For a waiting route: its answer when it can be given at once (held in memory,
// so fit for an I/O thread), or none, and `wait_for_answer` is called instead.
using QuickHandler = std::function<std::optional<HandlerAnswer>(const std::string& param)>;

// One row of the route table; set its fields by name. A route has either a
// `handler` or a `wait_for_answer`.
struct Route {
    std::string_view path = {};  // "{name}" marks a one-segment path parameter
    std::string_view summary = {};
    std::string_view tag = {};
    std::string_view name = {};  // the handler's name, the operation's id
    Handler handler = {};
    WaitingHandler wait_for_answer = {};
    QuickHandler answer_at_once = {};
    bool may_be_not_found = false;  // can answer 404
    JsonValue answer_schema = {};   // OpenAPI schema of the 200 body
    // A route that answers anything but JSON answers the text of its string value as it is.
    std::string_view content_type = kJsonContentType;
    bool compress = false;  // its body is gzip-compressed for a client whose Accept-Encoding takes gzip
};
