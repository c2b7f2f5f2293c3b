#pragma once

#include "containers/engine/engine_answers.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::containers {

// The containers' last inspections, recorded while the daemon's event stream says
// nothing changed them: one record per existing container, dropped with it. A
// record is good only while the stream is watching and no event for its
// container came since its inspection was asked for; the daemon's info alike,
// with the image events. The event stream writes to it, the collections read
// and fill it.
class ContainerRecords {
public:
    // What an inspection (or the info) was asked under: the watch and the
    // container's events as they were then. An answer recorded under an older one is stale.
    struct Ticket {
        std::uint64_t watch = 0;
        std::uint64_t changes = 0;
        bool operator==(const Ticket&) const = default;
    };

    // The event stream began (its answer's head came) or ended: every record
    // is stale either way, and stays so until the stream watches again.
    void watch_started();
    void watch_ended();
    bool watching() const;

    // An event says the container changed, or is gone.
    void container_changed(std::string_view id);
    void container_removed(std::string_view id);
    // An event says the daemon's images changed.
    void images_changed();

    // Drops the records of the containers the list no longer has.
    void keep_only(const std::vector<ContainerListing>& list);

    // The recorded inspection of a listed container, brought to the list's name
    // and image, when it is still good; else none, and `ticket` is what to
    // record its inspection under. A container whose listed state is not its
    // recorded one is inspected again too (an event the stream lost).
    std::optional<ContainerStatus> recorded(const ContainerListing& container, Ticket& ticket);
    void record(const std::string& id, ContainerStatus status, Ticket ticket);

    // The recorded info, alike.
    std::optional<DaemonFigures> recorded_info(Ticket& ticket);
    void record_info(DaemonFigures info, Ticket ticket);

    std::size_t size() const;

private:
    struct Record {
        std::optional<ContainerStatus> status;
        Ticket inspected;  // under which its status was asked for
        std::uint64_t changes = 0;
    };

    mutable std::mutex mutex_;
    bool watching_ = false;
    std::uint64_t watch_ = 0;  // rises when the stream begins or ends
    std::map<std::string, Record, std::less<>> records_;
    std::optional<DaemonFigures> info_;
    Ticket info_asked_;
    std::uint64_t image_changes_ = 0;
};

}  // namespace nimbrel::containers
