/*
 * Holds the bytes of one answer while the socket reads them. `start` fills the two strings and
 * hands out views of them, so the next `start` has to wait for `written`.
 */
#include "http/answer_write.hpp"

#include "http/response_head.hpp"
#include "http/session_limits.hpp"

#include <utility>

namespace nimbrel::http {

std::array<boost::asio::const_buffer, 2> AnswerWrite::start(Answer answer, unsigned version, bool keep_alive,
                                                            std::string_view date) {
    format_head(answer, version, keep_alive, date, head_);
    // The returned buffers point into the member, as `answer` itself ends with this call.
    body_ = std::move(answer.body);
    const std::string_view body = answer.static_body.empty() ? std::string_view(body_) : answer.static_body;
    return {boost::asio::const_buffer(head_.data(), head_.size()), boost::asio::const_buffer(body.data(), body.size())};
}

void AnswerWrite::written() {
    // Swapping with an empty string gives the memory back, where clear() would keep the capacity.
    std::string().swap(body_);
    if (head_.capacity() > kHeldOutputCapacity) std::string().swap(head_);
}

}  // namespace nimbrel::http
