/*
 * Carries one request from its handler's call to its encoded answer. The result may come while the
 * handler still runs, and call() then returns the answer, or later, and take() does.
 */
#include "http/handler_stage.hpp"

#include <utility>

namespace nimbrel::http {

std::optional<Answer> HandlerStage::call(const Route& route, const std::string& param,
                                         const RunBlocking& run_blocking, Coding coding, std::string_view target,
                                         const Reply& reply) {
    // Kept as a pointer, so the route must outlive the wait for its result.
    route_ = &route;
    target_ = target;
    coding_ = coding;
    in_handler_ = true;
    // A route whose text comes in parts compresses them itself, when the client takes gzip.
    const bool gzip = route.compress && coding == Coding::gzip;
    withdraw_ = call_handler(route, Request{param, run_blocking, gzip, query_of(target)}, reply);
    in_handler_ = false;
    // Answered before it returned: nothing is left to withdraw, and awaiting_ stays unset.
    if (answered_in_handler_) {
        withdraw_ = {};
        Result result = std::move(*answered_in_handler_);
        answered_in_handler_.reset();
        return answer_for(std::move(result));
    }
    awaiting_ = true;
    return std::nullopt;
}

std::optional<Answer> HandlerStage::take(Result result) {
    if (in_handler_) {
        // The first result counts; a second one from the same call is dropped.
        if (!answered_in_handler_) answered_in_handler_ = std::move(result);
        return std::nullopt;
    }
    if (!awaiting_) return std::nullopt;  // withdrawn: its client has gone
    awaiting_ = false;
    withdraw_ = {};
    return answer_for(std::move(result));
}

void HandlerStage::withdraw() {
    awaiting_ = false;
    // Emptied before it is called, so withdrawing again does nothing.
    if (withdraw_) std::exchange(withdraw_, {})();
}

Answer HandlerStage::answer_for(Result result) const {
    return encode(answer_of(*route_, std::move(result), target_), route_->compress, coding_);
}

}  // namespace nimbrel::http
