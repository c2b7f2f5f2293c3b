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

// A handler that makes its route's whole answer, status and headers with the
// body: for a route whose status says something (a verdict answered 200 or
// 503) or whose body is kept ready (a page kept compressed). Its failures
// become answers as a Handler's do. It runs on an I/O thread.
using AnswerHandler = std::function<Answer(const std::string& param)>;

// A route that waits on something slow: called on an I/O thread, it must not
// block there. It replies once, at once or when what it waits for is done,
// hands the blocking work to `run_blocking`, and returns what withdraws the
// request when its client leaves.
using WaitingHandler = std::function<Withdraw(const std::string& param, Reply reply, const RunBlocking& run_blocking)>;

// For a waiting route: its answer when it can be given at once (held in memory,
// so fit for an I/O thread), or none, and `wait_for_answer` is called instead.
using QuickHandler = std::function<std::optional<HandlerAnswer>(const std::string& param)>;

// One row of the route table; set its fields by name. A route has one of
// `handler`, `make_answer` or `wait_for_answer`.
struct Route {
    std::string_view path = {};  // "{name}" marks a one-segment path parameter
    std::string_view summary = {};
    std::string_view tag = {};
    std::string_view name = {};  // the handler's name, the operation's id
    Handler handler = {};
    AnswerHandler make_answer = {};
    WaitingHandler wait_for_answer = {};
    QuickHandler answer_at_once = {};
    bool may_be_not_found = false;  // can answer 404
    JsonValue answer_schema = {};   // OpenAPI schema of the 200 body
    // A route that answers 503 with a body of that same schema (a verdict that
    // is not good) describes that answer so; empty for none.
    std::string_view answer_503 = {};
    // A route that answers anything but JSON answers the text of its string value as it is.
    std::string_view content_type = kJsonContentType;
    // Its 200 body is gzip-compressed for a client whose Accept-Encoding takes
    // gzip; one kept compressed (Content-Encoding gzip) is expanded for any other.
    bool compress = false;
};
