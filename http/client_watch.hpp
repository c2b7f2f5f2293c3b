#pragma once

#include "http/answer.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace nimbrel::http {

// While a request waits for its answer (a pool's work, a password check), its
// session reads the socket, so that a client that leaves is withdrawn at
// once. Only one read may be pending on a socket, so an answer that comes
// during that read waits for it to end. This is the watch's bookkeeping; the
// session does the reading.
class ClientWatch {
public:
    // What the session does when a watch's read ends.
    enum class Step {
        read_again,  // the client sent bytes (a pipelined request, read with the next one)
        wait,        // the buffer is full: the session holds itself until the answer comes
        send,        // the answer came during the read: send `take_answer()`
        withdraw,    // the client left before the answer: withdraw the request, close
        close,       // the client left as the answer came: close
    };

    // A watch's read begins.
    void reading() { reading_ = true; }

    // The read ended: with an error or not (`cancelled`: by `answer_came`),
    // the buffer then holding `buffered` bytes (a request's header at most).
    // `session` is held while it waits with a full buffer, as no read holds
    // it then.
    Step read_ended(bool failed, bool cancelled, std::size_t buffered, std::shared_ptr<void> session);

    // The answer came. It is given back when the session sends it now; none
    // when a read is pending: the session cancels it, and its end sends it.
    std::optional<Answer> answer_came(Answer answer);

    // The answer held during the read.
    Answer take_answer();

    // The session held while it waited (none when it was not), for the
    // caller to keep alive while it sends.
    std::shared_ptr<void> release() { return std::move(held_); }

private:
    bool reading_ = false;
    std::optional<Answer> answer_;
    std::shared_ptr<void> held_;
};

}  // namespace nimbrel::http
