#pragma once

#include "containers/engine/container_records.hpp"
#include "containers/engine/engine_client.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace nimbrel::containers {

struct EventWatchLimits {
    // Between two tries to open the stream: doubling from the first to the last.
    std::chrono::milliseconds first_retry = std::chrono::milliseconds(500);
    std::chrono::milliseconds last_retry = std::chrono::seconds(30);
    // The stream's answer head must come within this.
    std::chrono::milliseconds head_time_limit = std::chrono::seconds(5);
    // An event begun must end within this: a stream stalled in the middle of one is opened again.
    std::chrono::milliseconds event_time_limit = std::chrono::seconds(10);
    // One event is some hundred bytes; a line longer than this is no event.
    std::size_t event_size_limit = 64 * 1024;
    // The first collection waits this long at most for the stream to open, so
    // that its inspections are recorded under the stream and not asked again.
    std::chrono::milliseconds first_open_wait = std::chrono::milliseconds(500);
};

// The containers' (and images') events, filtered by the daemon to those that
// change a family, on one long-lived connection of a thread of its own, told
// to the records. When the stream fails or ends (a daemon restarting), the
// records are stale until it is open again, and it is opened again after a
// back-off; what went wrong is logged once. Closes its connection and ends
// its thread when destroyed.
class EventWatch {
public:
    EventWatch(DockerEndpoint endpoint, ContainerRecords& records, EventWatchLimits limits = {});
    ~EventWatch();
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    // Starts the watch, once, and waits until its stream is open or its first try
    // has failed (at most first_open_wait): what the collection then lists and
    // inspects is watched from before, so no event between the two is lost. Later
    // calls, while it waits out a back-off, try again at once (a collection has just
    // reached the daemon).
    void start_or_retry();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The target of the stream: /events with the filter of the events that change a family.
std::string events_target();

}  // namespace nimbrel::containers
