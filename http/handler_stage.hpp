#pragma once

#include "http/dispatch.hpp"
#include "http/encoding.hpp"
#include "http/reply.hpp"
#include "http/route.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::http {

// The handler stage of one request at a time: calls the route's handler and
// makes its result the encoded answer, whether the handler answers within
// its call or later (the result then comes through `take`, on the
// connection's own thread). Its client leaving withdraws the request.
class HandlerStage {
public:
    // The answer, when the handler gave it within its call; none while it is awaited.
    std::optional<Answer> call(const Route& route, const std::string& param, const RunBlocking& run_blocking,
                               Coding coding, std::string_view target, const Reply& reply);

    // The awaited answer of `result`; none for one given within the call
    // (`call` answers it) or after the request was withdrawn.
    std::optional<Answer> take(Result result);

    // The client has gone: what the handler waits on forgets the request.
    void withdraw();

private:
    Answer answer_for(Result result) const;

    const Route* route_ = nullptr;
    std::string_view target_;  // the session's, for the log
    Coding coding_ = Coding::identity;
    bool in_handler_ = false;
    std::optional<Result> answered_in_handler_;
    bool awaiting_ = false;
    Withdraw withdraw_;
};

}  // namespace nimbrel::http
