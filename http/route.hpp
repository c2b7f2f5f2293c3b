#pragma once

#include "core/json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

// A handler takes its path parameter (empty for routes without one) and
// returns the answer, as a value or already written as JSON text, or throws
// HttpError.
using HandlerAnswer = std::variant<JsonValue, JsonText>;
using Handler = std::function<HandlerAnswer(const std::string& param)>;

// For a route that may wait: its answer when it can be given at once (held in
// memory, so fit for an I/O thread), or null, and the handler is run instead.
using QuickHandler = std::function<std::shared_ptr<const JsonValue>(const std::string& param)>;

// One row of the route table; set its fields by name.
struct Route {
    std::string_view path;  // "{name}" marks a one-segment path parameter
    std::string_view summary;
    std::string_view tag;
    std::string_view name;  // the handler's name, the operation's id
    Handler handler;
    bool may_wait = false;          // may wait on a child process: never run on an I/O thread
    bool may_be_not_found = false;  // can answer 404
    JsonValue answer_schema;        // OpenAPI schema of the 200 body
    QuickHandler answer_at_once = {};
};
