// An answer's bytes as a connection writes them, without a socket.
#include "http/answer_write.hpp"

#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include "tests/support/floors.hpp"

namespace {

// A fixed date lets a head formatted twice be compared byte for byte.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Joins the head and the body in the order in which a gathered write would send them.
std::string bytes_of(const std::array<boost::asio::const_buffer, 2>& buffers) {
    std::string out;
    for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

// The expected head comes from the same formatter, so these tests check how the parts are put
// together and not the wording of the head.
std::string head_of(const Answer& answer, unsigned version, bool keep_alive) {
    std::string head;
    format_head(answer, version, keep_alive, kDate, head);
    return head;
}

}  // namespace

TEST(answer_write, the_head_then_the_body_as_made_or_as_it_lives) {
    static constexpr std::string_view kEmbedded = "<html>lives in the binary</html>";
    struct Case {
        std::string name;
        Answer answer;
        // Major and minor digit in one number: 11 is HTTP/1.1, 10 is HTTP/1.0.
        unsigned version;
        bool keep_alive;
        std::string_view body;
    };
    const Case cases[] = {
        {"a made body, kept alive", Answer{.body = R"({"a":1})"}, 11, true, R"({"a":1})"},
        {"a made body, closing, HTTP/1.0", Answer{.body = "{}"}, 10, false, "{}"},
        {"an empty body", Answer{.status = 404}, 11, true, ""},
        {"bytes that live as long as the service",
         Answer{.content_type = "text/html", .static_body = kEmbedded}, 11, true, kEmbedded},
    };
    // One writer serves all the cases, as on a connection that is kept alive; written() closes
    // each answer before the next start().
    AnswerWrite write;
    for (const auto& c : cases) {
        const auto buffers = write.start(c.answer, c.version, c.keep_alive, kDate);
        EXPECT_EQ(bytes_of(buffers), head_of(c.answer, c.version, c.keep_alive) + std::string(c.body)) << c.name;
        write.written();
    }
}

TEST(answer_write, an_embedded_body_is_written_from_where_it_lives) {
    static constexpr std::string_view kEmbedded = "gzip'd page bytes";
    AnswerWrite write;
    const auto buffers = write.start(Answer{.static_body = kEmbedded}, 11, true, kDate);
    // Comparing addresses, not contents, shows that nothing was copied. The temporary Answer is
    // already gone here, but the bytes are static.
    EXPECT_EQ(buffers[1].data(), kEmbedded.data());
    EXPECT_EQ(buffers[1].size(), kEmbedded.size());
}

TEST(answer_write, a_made_body_is_moved_not_copied) {
    // Large enough to be on the heap, where a move keeps the address. A short string may be stored
    // inside the object and would change its address even when moved.
    Answer answer{.body = std::string(64 * 1024, 'x')};
    const char* made = answer.body.data();
    AnswerWrite write;
    const auto buffers = write.start(std::move(answer), 11, true, kDate);
    EXPECT_EQ(buffers[1].data(), made);
}

TEST(answer_write, the_next_answer_carries_nothing_of_a_larger_one_before) {
    AnswerWrite write;
    // The extra header begins with its line break instead of ending in one. With 20 KiB in it, the
    // head is far larger than the one that follows.
    Answer large{.body = std::string(100, 'b'), .extra_headers = "\r\nX-Long: " + std::string(20 * 1024, 'h')};
    const std::string large_bytes = head_of(large, 11, true) + large.body;
    EXPECT_EQ(bytes_of(write.start(large, 11, true, kDate)), large_bytes);
    write.written();
    const Answer small{.body = "{}"};
    // Leftovers of the long head or the 100-byte body would show as extra bytes here.
    EXPECT_EQ(bytes_of(write.start(small, 11, false, kDate)), head_of(small, 11, false) + "{}");
}
