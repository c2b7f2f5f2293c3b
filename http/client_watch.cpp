#include "http/client_watch.hpp"

#include "http/session_limits.hpp"

#include <utility>

namespace nimbrel::http {

ClientWatch::Step ClientWatch::read_ended(bool failed, bool cancelled, std::size_t buffered,
                                          std::shared_ptr<void> session) {
    reading_ = false;
    if (answer_) return failed && !cancelled ? Step::close : Step::send;
    if (failed) return Step::withdraw;  // the end of the stream or a reset: nobody is left to answer
    if (buffered < kHeaderLimit) return Step::read_again;
    held_ = std::move(session);  // its bytes wait in the buffer, the watch ends
    return Step::wait;
}

std::optional<Answer> ClientWatch::answer_came(Answer answer) {
    if (!reading_) return answer;
    answer_ = std::move(answer);
    return std::nullopt;
}

Answer ClientWatch::take_answer() {
    Answer answer = std::move(*answer_);
    answer_.reset();
    return answer;
}

}  // namespace nimbrel::http
