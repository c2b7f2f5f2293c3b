// The recorded inspections and the daemon's event stream, against the stand-in
// daemon: a container is inspected when it first appears and when an event
// says it changed, and every fault of the stream makes the records stale
// until it is open again, logged once, with nothing left open.
#include "containers/engine/event_watch.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// The whole id and the closing /json keep these counts to one container's inspections: requests()
// also counts longer targets, so a short text such as /containers/ takes in the list and the stats
// too.
const std::string kWebInspect = std::string("/containers/") + FakeEngine::kWebId + "/json";
const std::string kDbInspect = std::string("/containers/") + FakeEngine::kDbId + "/json";

// Looks every 5 ms until `done` holds or the limit is past. It returns a value instead of
// asserting, so that the caller can say what was awaited.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and `done` runs at least once even with a limit of zero.
    return done();
}

// Quick retries and limits, so that a fault and its recovery take some tens of milliseconds.
const EventWatchLimits kQuick{.first_retry = 20ms,
                              .last_retry = 2s,
                              .head_time_limit = 300ms,
                              .event_time_limit = 300ms,
                              .event_size_limit = 4096};

// The order of the members matters. The watch is built from the engine's socket path and the
// records, so both must come before it; being last, it is also destroyed first, while the records
// and the daemon it talks to still exist.
struct Watched {
    FakeEngine engine;
    ContainerRecords records;
    ResourceReading reading;
    EventWatch watch{{engine.socket_path(), {}}, records, kQuick};

    // A fault is tied to the requests for `path`. A case that spoils /events alone still gets good
    // answers to the list and the inspections.
    explicit Watched(FakeEngine::Fault fault = FakeEngine::Fault::none, std::string path = "/none")
        : engine(fault, std::move(path)) {}

    // Every call passes the same records and reading, which is how a later collection can do
    // without inspections an earlier one made.
    EngineFigures collect() { return collect_engine_figures({engine.socket_path(), {}}, records, reading); }
    // A failed ASSERT leaves only this function, not the test that called it. Tests that count
    // inspections wait here first, because records made without an open stream do not spare the
    // next inspection.
    void start() {
        watch.start_or_retry();
        ASSERT_TRUE(eventually([&] { return records.watching(); })) << "the stream did not open";
    }
    // The reference points into `figures`, so the caller has to keep them in a variable. A missing
    // name throws, which fails the test with that name.
    const ContainerStatus& status_of(const EngineFigures& figures, const std::string& name) {
        for (const auto& s : figures.statuses)
            if (s.name == name) return s;
        throw std::runtime_error("no " + name);
    }
};

}  // namespace

TEST(event_watch, the_first_start_returns_with_the_stream_open_so_the_first_collection_is_not_inspected_again) {
    Watched w;
    // Called directly and not through start(), which would wait: the next line has to hold at the
    // moment the call returns.
    w.watch.start_or_retry();
    EXPECT_TRUE(w.records.watching());
    w.collect();
    w.collect();
    EXPECT_EQ(w.engine.requests(kWebInspect), 1u);
    EXPECT_EQ(w.engine.requests(kDbInspect), 1u);
    EXPECT_EQ(w.engine.requests("/info"), 1u);
    EXPECT_EQ(w.engine.requests("/events"), 1u);
}

TEST(event_watch, a_container_is_inspected_when_it_appears_and_again_only_after_an_event_about_it) {
    Watched w;
    w.start();
    w.collect();
    EXPECT_EQ(w.engine.requests("/containers/"), 1u + 3 + 2);  // the list, three inspections, two stats
    EXPECT_EQ(w.engine.requests("/info"), 1u);
    w.collect();
    EXPECT_EQ(w.engine.requests(kWebInspect), 1u);
    EXPECT_EQ(w.engine.requests(kDbInspect), 1u);
    EXPECT_EQ(w.engine.requests("/info"), 1u);  // no image changed
    EXPECT_EQ(w.engine.requests("/containers/json"), 2u);

    // web dies, killed for memory; db's health check fails: each inspected once more, with its new state.
    w.engine.set_answer(kWebInspect, FakeEngine::inspection("exited", "healthy", 0, true, 137));
    // The list has to agree with the new inspections, since the running and stopped counts are
    // taken from it: db alone is running (1), web and backup are exited (2).
    w.engine.set_answer("/containers/json?all=true",
                        std::string(R"([{"Id":")") + FakeEngine::kWebId +
                            R"(","Names":["/web"],"Image":"nginx:1.25","State":"exited"},{"Id":")" +
                            FakeEngine::kDbId + R"(","Names":["/db"],"Image":"postgres:16","State":"running"},)" +
                            R"({"Id":")" + FakeEngine::kBackupId +
                            R"(","Names":["/backup"],"Image":"restic/restic","State":"exited"}])");
    w.engine.set_answer(kDbInspect, FakeEngine::inspection("running", "unhealthy", 2, false, 0));
    // Taken before the events, so that the difference afterwards shows that they cause no listing
    // by themselves.
    const auto listed = w.engine.requests("/containers/json");
    w.engine.send_event(FakeEngine::event("container", "oom", FakeEngine::kWebId));
    w.engine.send_event(FakeEngine::event("container", "die", FakeEngine::kWebId));
    w.engine.send_event(FakeEngine::event("container", "health_status: unhealthy", FakeEngine::kDbId));
    // The reason for the second /info expected below; the collection before it, with no image
    // event, did not ask again.
    w.engine.send_event(FakeEngine::event("image", "pull", "busybox:latest"));
    w.engine.send_event(FakeEngine::event("container", "exec_start: true", FakeEngine::kWebId));  // no change
    // The events reach the records before the next list is answered.
    ASSERT_TRUE(eventually([&] {
        // db's event follows web's two on the same stream, so once db's record no longer counts,
        // web's events have been read as well. The ticket is only there because recorded() takes
        // one.
        ContainerRecords::Ticket ticket;
        return !w.records.recorded({FakeEngine::kDbId, "db", "running", ""}, ticket);
    }));
    const EngineFigures after = w.collect();
    EXPECT_EQ(w.engine.requests("/containers/json"), listed + 1);
    // web had two events, oom and die, but they cost one inspection: 1 from the first collection
    // and 1 from this one.
    EXPECT_EQ(w.engine.requests(kWebInspect), 2u);
    EXPECT_EQ(w.engine.requests(kDbInspect), 2u);
    EXPECT_EQ(w.engine.requests(std::string("/containers/") + FakeEngine::kBackupId + "/json"), 1u);
    EXPECT_EQ(w.engine.requests("/info"), 2u);
    EXPECT_EQ(w.status_of(after, "web").state, "exited");
    EXPECT_TRUE(w.status_of(after, "web").oom_killed);
    EXPECT_EQ(w.status_of(after, "web").exit_code, 137);
    EXPECT_EQ(w.status_of(after, "db").health, "unhealthy");
    EXPECT_EQ(w.status_of(after, "backup").exit_code, 3);  // recorded
    EXPECT_EQ(after.daemon->running, 1);  // the list's counts
    EXPECT_EQ(after.daemon->stopped, 2);
    EXPECT_EQ(after.containers.size(), 1u);  // db's figures alone
    // The renewed record counts in its turn: with no further event the inspections of web stay at
    // 2.
    w.collect();
    EXPECT_EQ(w.engine.requests(kWebInspect), 2u);

    // Removed: its record goes with it.
    EXPECT_EQ(w.records.size(), 3u);
    // No collection runs between the event and the check, so the event alone has to take the
    // record away.
    w.engine.send_event(FakeEngine::event("container", "destroy", FakeEngine::kBackupId));
    EXPECT_TRUE(eventually([&] { return w.records.size() == 2; }));
}

TEST(event_watch, a_flood_of_events_costs_one_inspection_per_collection) {
    Watched w;
    w.start();
    w.collect();
    // A container in a restart loop: a thousand events, as in a minute of it.
    for (int i = 0; i < 250; ++i)
        for (const char* action : {"die", "restart", "start", "health_status: starting"})
            w.engine.send_event(FakeEngine::event("container", action, FakeEngine::kDbId));
    // A fixed wait, because the first event already makes db's record stale and waiting for that
    // would say nothing about the other 999.
    std::this_thread::sleep_for(100ms);
    w.collect();
    w.collect();
    // One inspection from the first collection and one for the 1000 events together; the last
    // collection adds none.
    EXPECT_EQ(w.engine.requests(kDbInspect), 2u);
    EXPECT_EQ(w.engine.requests(kWebInspect), 1u);
    // The events add up to more than 4096 bytes, but that limit is for a single line, so the flood
    // must not end the stream.
    EXPECT_TRUE(w.records.watching());
}

// Each fault ends the stream: the records are stale (every container inspected
// at the next collection), the log says so once, and the stream opens again.
TEST(event_watch, a_stream_that_sends_garbage_stalls_or_closes_mid_event_is_opened_again_and_said_once) {
    struct Case {
        std::string name;
        std::function<void(FakeEngine&)> spoil;
        std::string logged;
    };
    // The long line has no newline, so the limit must act on a line still unfinished: 5000 bytes
    // against 4096. The stalled and the mid-event case send the same half event; what differs is
    // whether the 300 ms run out or the stream closes first.
    const std::vector<Case> cases = {
        {"garbage", [](FakeEngine& e) { e.send_chunk("this is no event\n"); },
         "the Docker daemon's event stream sent what is no event"},
        {"too long", [](FakeEngine& e) { e.send_chunk(std::string(5000, '{')); },
         "a line of more than 4096 bytes"},
        {"stalled", [](FakeEngine& e) { e.send_chunk(R"({"Type":"container","Act)"); },
         "stalled in the middle of an event for 300 ms"},
        {"closed mid-event",
         [](FakeEngine& e) {
             e.send_chunk(R"({"Type":"container","Act)");
             e.close_event_streams();
         },
         "closed its event stream in the middle of an event"},
        {"closed", [](FakeEngine& e) { e.close_event_streams(); }, "the Docker daemon closed its event stream"},
    };
    // Taken before the first Watched exists and compared after the last is gone, so that anything
    // left behind by the ten faults (five cases, two rounds each) shows.
    const std::size_t descriptors = settled_descriptor_count();
    const long threads = status_field("Threads");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            // In a scope of its own, so that the watch has ended and can add no more lines when
            // the log is counted.
            Watched w;
            w.start();
            w.collect();
            // The second round repeats the same fault after a recovery, and the count of 1 below
            // shows that it is not logged again.
            for (int round = 0; round < 2; ++round) {
                c.spoil(w.engine);
                // The gap before the stream is open again lasts only tens of milliseconds with the
                // quick limits; eventually() looks often enough to see it.
                ASSERT_TRUE(eventually([&] { return !w.records.watching(); }));
                const auto inspected = w.engine.requests(kWebInspect);
                w.collect();  // stale: inspected again
                EXPECT_EQ(w.engine.requests(kWebInspect), inspected + 1);
                ASSERT_TRUE(eventually([&] { return w.records.watching(); })) << "not opened again";
                // The daemon's side must hold the new stream alone before the next round, so that
                // the next fault reaches the stream now being watched.
                EXPECT_TRUE(eventually([&] { return w.engine.event_streams() == 1; }));
            }
            // The stand-in sees the spoilt stream's end a moment after the watch has let it go.
            EXPECT_TRUE(eventually([&] { return w.engine.open_connections() == 1u; })) << w.engine.open_connections();
        }
        std::size_t said = 0;
        for (const auto& line : log.lines()) said += line.find(c.logged) != std::string::npos;
        EXPECT_EQ(said, 1u) << log.text();
    }
    EXPECT_EQ(settled_descriptor_count(), descriptors);
    EXPECT_EQ(status_field("Threads"), threads);
}

TEST(event_watch, a_stream_refused_unanswered_or_not_http_leaves_every_collection_inspecting_all) {
    using Fault = FakeEngine::Fault;
    struct Case {
        Fault fault;
        std::string logged;
    } cases[] = {
        {Fault::server_error, "the Docker daemon answered 500 to GET /events"},
        {Fault::hang, "the Docker daemon did not answer GET /events within 300 ms"},
        {Fault::garbage, "the Docker daemon's event stream is not HTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        LogCapture log;
        {
            Watched w(c.fault, "/events");
            // start() would fail here, as it waits for a stream that never opens.
            w.watch.start_or_retry();
            for (int i = 0; i < 3; ++i) w.collect();
            // With no stream to tell of changes no record can stand in for an inspection: three
            // collections, three inspections of web.
            EXPECT_EQ(w.engine.requests(kWebInspect), 3u);
            EXPECT_FALSE(w.records.watching());
            // When the daemon hangs, each try lasts the 300 ms head limit, so a third request
            // still comes well within the 3 s. By then at least two tries have failed, yet the log
            // must hold one line.
            EXPECT_TRUE(eventually([&] { return w.engine.requests("/events") >= 3; }));  // retried
        }
        std::size_t said = 0;
        for (const auto& line : log.lines()) said += line.find(c.logged) != std::string::npos;
        EXPECT_EQ(said, 1u) << log.text();
    }
}

TEST(event_watch, the_stream_asks_only_for_the_events_that_change_a_family) {
    const std::string target = events_target();
    // Percent-encoded JSON that begins {"type":["container","image"].
    EXPECT_TRUE(target.starts_with("/events?filters=%7B%22type%22%3A%5B%22container%22%2C%22image%22%5D")) << target;
    // Looked for with the encoded quotes on both sides, so that restart cannot pass for start.
    for (const char* event : {"start", "die", "oom", "restart", "health_status", "rename", "destroy", "pause",
                              "unpause", "untag", "delete"})
        EXPECT_NE(target.find(std::string("%22") + event + "%22"), std::string::npos) << event;
    // Docker sends exec_ events for every health check that runs a command, and none of them
    // changes a record.
    EXPECT_EQ(target.find("exec_"), std::string::npos);
}
