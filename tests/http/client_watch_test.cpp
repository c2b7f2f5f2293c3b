// The bookkeeping of a session that watches its client while a request waits
// for its answer, without a socket.
#include "http/client_watch.hpp"

#include "http/session_limits.hpp"

#include <gtest/gtest.h>

#include "tests/support/floors.hpp"

namespace {

using Step = ClientWatch::Step;

// The defaults describe a read that succeeded and left nothing in the buffer, so each case names
// just what differs.
struct ReadEnd {
    bool failed = false;
    bool cancelled = false;
    std::size_t buffered = 0;
};

// The session is handed over by value and can be left out by tests that don't look at who keeps it
// alive.
Step end_read(ClientWatch& watch, ReadEnd end, std::shared_ptr<void> session = nullptr) {
    return watch.read_ended(end.failed, end.cancelled, end.buffered, std::move(session));
}

}  // namespace

TEST(client_watch, a_read_that_ends_before_the_answer) {
    struct Case {
        std::string name;
        ReadEnd end;
        Step step;
    };
    const Case cases[] = {
        {"pipelined bytes: watch on", {.buffered = 100}, Step::read_again},
        {"a buffer one byte short of a header: watch on", {.buffered = kHeaderLimit - 1}, Step::read_again},
        {"a full buffer: the watch ends, the session waits", {.buffered = kHeaderLimit}, Step::wait},
        {"the client left: nobody is left to answer", {.failed = true}, Step::withdraw},
        {"the client left after pipelining", {.failed = true, .buffered = 100}, Step::withdraw},
    };
    for (const auto& c : cases) {
        ClientWatch watch;
        // Marks the read as pending; the calls go in pairs, reading() and then read_ended().
        watch.reading();
        EXPECT_EQ(end_read(watch, c.end), c.step) << c.name;
    }
}

TEST(client_watch, an_answer_during_the_read_waits_for_its_end) {
    struct Case {
        std::string name;
        ReadEnd end;
        Step step;
    };
    // A cancelled read also counts as failed. The cancelled flag is what tells the session's own
    // cancellation, after which the answer is sent, from a client that left, after which it is
    // dropped.
    const Case cases[] = {
        {"the read cancelled for the answer", {.failed = true, .cancelled = true}, Step::send},
        {"bytes came with the answer", {.buffered = 10}, Step::send},
        {"the client left as the answer came", {.failed = true}, Step::close},
    };
    for (const auto& c : cases) {
        ClientWatch watch;
        watch.reading();
        // An empty return means the watch has kept the answer until the pending read ends.
        EXPECT_FALSE(watch.answer_came(Answer{.body = "late"})) << c.name;
        const Step step = end_read(watch, c.end);
        EXPECT_EQ(step, c.step) << c.name;
        // The kept answer is fetched just for the send step; after close there is nobody to send
        // it to.
        if (step == Step::send) {
            EXPECT_EQ(watch.take_answer().body, "late") << c.name;
        }
    }
}

TEST(client_watch, an_answer_with_no_read_pending_is_sent_now) {
    ClientWatch watch;
    // With no read pending the answer is handed straight back for the caller to send.
    auto now = watch.answer_came(Answer{.status = 503});
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, 503u);

    // Nor after a read that ended with bytes, before the next one began.
    watch.reading();
    EXPECT_EQ(end_read(watch, {.buffered = 1}), Step::read_again);
    EXPECT_TRUE(watch.answer_came(Answer{}));
}

TEST(client_watch, a_session_waiting_with_a_full_buffer_is_held_until_released) {
    ClientWatch watch;
    auto session = std::make_shared<int>(7);
    // Watches the session's lifetime without prolonging it.
    const std::weak_ptr<int> seen = session;

    watch.reading();
    // Passes a copy, so the test still owns the session for the second round.
    EXPECT_EQ(end_read(watch, {.buffered = 50}, session), Step::read_again);
    EXPECT_EQ(watch.release(), nullptr) << "a session that still reads holds itself";

    watch.reading();
    // Moved this time, which leaves the watch as the sole owner. With a full buffer no further
    // read is started that could keep the session alive, so the watch has to.
    EXPECT_EQ(end_read(watch, {.buffered = kHeaderLimit}, std::move(session)), Step::wait);
    EXPECT_FALSE(seen.expired());
    auto held = watch.release();
    // release() hands the ownership over, so a second call finds nothing, and the session ends as
    // soon as the caller lets go.
    EXPECT_EQ(held.get(), seen.lock().get());
    EXPECT_EQ(watch.release(), nullptr);
    held.reset();
    EXPECT_TRUE(seen.expired());
}
