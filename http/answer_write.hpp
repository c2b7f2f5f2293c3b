#pragma once

#include "http/answer.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <string>
#include <string_view>

namespace nimbrel::http {

// One answer on its way out of a connection: the head formatted into a
// buffer the connection reuses, the body written from where the handler
// made it or, for bytes that live as long as the service, from where they
// are (no copy).
class AnswerWrite {
public:
    // The head and the body of `answer` (see format_head), as the buffers to
    // write; they stay valid until `written`.
    std::array<boost::asio::const_buffer, 2> start(Answer answer, unsigned version, bool keep_alive,
                                                   std::string_view date);

    // The write has ended: an idle connection holds no answer, and a head
    // buffer only up to kHeldOutputCapacity.
    void written();

private:
    std::string head_;
    std::string body_;
};

}  // namespace nimbrel::http
