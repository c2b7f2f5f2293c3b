// The encoding step without a socket: every answer's form against what the client takes.
#include "http/encoding.hpp"
#include "http/gzip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/floors.hpp"

namespace {

// The one content behind the three forms, so any case can be checked by expanding what was sent
// and comparing it with this.
const std::string kText = "<!DOCTYPE html><p>a page of the service</p>";

// Where the bytes of an answer sit before encoding: plain in `body`, gzipped in `body`, or gzipped
// in `static_body`. The last two are already marked as gzip.
enum class Form { text, compressed_by_handler, stored_compressed };

Answer answer_of_form(Form form, unsigned status = 200) {
    // Built on the first call and kept, so stored answers made by separate calls share the same
    // bytes at the same address.
    static const std::string stored = gzip(kText, 9);  // lives as the embedded files do
    switch (form) {
    case Form::text: return {.status = status, .body = kText};
    case Form::compressed_by_handler: return {.status = status, .body = gzip(kText), .content_encoding = "gzip"};
    case Form::stored_compressed: return {.status = status, .content_encoding = "gzip", .static_body = stored};
    }
    // The switch returns for each of the three forms; this only gives the function a result after
    // it.
    return {};
}

TEST(encoding, each_form_is_sent_as_the_client_takes_it) {
    struct Case {
        const char* what;
        Form form;
        bool compresses;  // the route compresses its text
        // An empty string stands for a client that sent no such header.
        const char* accept_encoding;
        bool sent_gzip;
        // True even where plain text is sent, since another client would get gzip for the same
        // address. It is false only when a plain text route does not compress: the bytes are then
        // the same for everyone.
        bool varies;
    };
    const Case cases[] = {
        {"text, gzip taken", Form::text, true, "gzip, deflate, br", true, true},
        {"text, no Accept-Encoding", Form::text, true, "", false, true},
        {"text, gzip refused", Form::text, true, "gzip;q=0, identity", false, true},
        {"text, any coding", Form::text, true, "*", true, true},
        {"text of a route that does not compress", Form::text, false, "gzip", false, false},
        {"parted text compressed by its handler, gzip taken", Form::compressed_by_handler, true, "gzip", true, true},
        {"stored compressed, gzip taken", Form::stored_compressed, true, "gzip", true, true},
        {"stored compressed, no gzip", Form::stored_compressed, true, "br", false, true},
        {"stored compressed off a route (the docs' files), gzip taken", Form::stored_compressed, false, "gzip", true,
         true},
        {"stored compressed off a route, no gzip", Form::stored_compressed, false, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer sent = encode(answer_of_form(c.form), c.compresses, coding_of(c.accept_encoding));
        EXPECT_EQ(sent.content_encoding, c.sent_gzip ? "gzip" : "");
        EXPECT_EQ(sent.varies_with_encoding, c.varies);
        const std::string_view bytes = sent.bytes();
        EXPECT_EQ(c.sent_gzip ? gunzip(bytes) : std::string(bytes), kText);  // never compressed twice
    }
}

// Checks addresses as well as contents: a gzip client gets the stored bytes themselves, and two
// plain answers share one expanded copy. An empty `body` shows that the bytes are not held by the
// answer.
TEST(encoding, stored_bytes_are_sent_from_where_they_live_and_expanded_once) {
    const Answer stored = answer_of_form(Form::stored_compressed);
    const Answer gzipped = encode(stored, true, Coding::gzip);
    EXPECT_EQ(gzipped.bytes().data(), stored.static_body.data());  // no copy
    EXPECT_TRUE(gzipped.body.empty());
    const Answer first = encode(stored, true, Coding::identity);
    const Answer second = encode(stored, true, Coding::identity);
    EXPECT_EQ(first.bytes(), kText);
    EXPECT_EQ(first.bytes().data(), second.bytes().data());  // expanded once, then held
    EXPECT_TRUE(second.body.empty());
}

// With status 503, even a compressing route and a willing client leave the text plain, and stored
// gzip keeps its coding.
TEST(encoding, answers_other_than_200_go_as_they_are) {
    for (Form form : {Form::text, Form::stored_compressed}) {
        const Answer sent = encode(answer_of_form(form, 503), true, Coding::gzip);
        EXPECT_FALSE(sent.varies_with_encoding);
        EXPECT_EQ(sent.content_encoding, form == Form::text ? "" : "gzip");
        // The temporary answer lives until the comparison ends, so the bytes it gives can still be
        // read here.
        EXPECT_EQ(sent.bytes(), answer_of_form(form, 503).bytes());
    }
}

}  // namespace
