#pragma once

#include "core/http_error.hpp"
#include "http/answer.hpp"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace nimbrel::http {

// A failure that is no HttpError, by its description: the generic 500,
// reported on the log with the request line.
struct InternalError {
    std::string what;
};

// What a handler answers: the body of its 200 (of the route's content type),
// the failure that is its answer (HttpError: its status with {"detail"}), or
// its whole answer, for a route whose status says something (a verdict
// answered 200 or 503) or whose body is ready made (a page stored compressed).
using Result = std::variant<std::string, core::HttpError, InternalError, Answer>;

// Where a request's answer goes: the connection it came on (its session
// hands the answer to its own thread), or a test's own target.
class ReplyTarget {
public:
    virtual ~ReplyTarget() = default;
    // Called once, from any thread.
    virtual void give(Result result) = 0;
    virtual void give(std::function<Result()> make) = 0;
};

// Gives a request its answer, once: from within its handler, or later from
// any thread. An answer that comes after the client left goes nowhere.
class Reply {
public:
    explicit Reply(std::shared_ptr<ReplyTarget> target) : target_(std::move(target)) {}

    void operator()(Result result) const { target_->give(std::move(result)); }

    // The answer `make` gives, made on the request's own I/O thread: what
    // writing it costs is not spent on the thread that replies (which may
    // reply to many). A failure it throws is the answer.
    void operator()(std::function<Result()> make) const { target_->give(std::move(make)); }

private:
    std::shared_ptr<ReplyTarget> target_;
};

}  // namespace nimbrel::http
