/*
 * Keeps the last inspection of each container and the daemon's info, and tells by comparing
 * tickets whether they still hold. A caller takes a ticket from recorded or recorded_info, asks
 * the daemon with the lock released, and hands the answer back under that same ticket. Events
 * raise the counters meanwhile, so an answer asked for before an event does not match afterwards.
 */
#include "containers/engine/container_records.hpp"

#include <set>

namespace nimbrel::containers {

void ContainerRecords::watch_started() {
    std::lock_guard lock(mutex_);
    watching_ = true;
    // Makes all records stale without touching them: one taken under watch 1 no longer matches
    // once the stream has ended (2) and begun again (3).
    ++watch_;
}

void ContainerRecords::watch_ended() {
    std::lock_guard lock(mutex_);
    watching_ = false;
    ++watch_;
}

bool ContainerRecords::watching() const {
    std::lock_guard lock(mutex_);
    return watching_;
}

void ContainerRecords::container_changed(std::string_view id) {
    std::lock_guard lock(mutex_);
    // A container not recorded yet is inspected when the list first has it.
    if (auto record = records_.find(id); record != records_.end()) ++record->second.changes;
}

void ContainerRecords::container_removed(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto record = records_.find(id); record != records_.end()) records_.erase(record);
}

void ContainerRecords::images_changed() {
    std::lock_guard lock(mutex_);
    ++image_changes_;
}

void ContainerRecords::keep_only(const std::vector<ContainerListing>& list) {
    // Holds views into `list`, which outlives the set; built before locking to keep the lock
    // short.
    std::set<std::string_view> listed;
    for (const auto& container : list) listed.insert(container.id);
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const auto& record) { return !listed.contains(record.first); });
}

std::optional<ContainerStatus> ContainerRecords::recorded(const ContainerListing& container, Ticket& ticket) {
    std::lock_guard lock(mutex_);
    // Made before its inspection is asked for, so that an event meanwhile counts against it.
    Record& record = records_[container.id];
    ticket = {watch_, record.changes};
    // A status asked for under {3, 0} fails here after one event, when the ticket is {3, 1}.
    if (!watching_ || !record.status || record.inspected != ticket || record.status->state != container.state)
        return std::nullopt;
    ContainerStatus status = *record.status;
    status.name = container.name;
    if (!container.image.empty()) status.image = container.image;
    return status;
}

void ContainerRecords::record(const std::string& id, ContainerStatus status, Ticket ticket) {
    std::lock_guard lock(mutex_);
    auto record = records_.find(id);
    // Inserting instead would bring back a container that is gone.
    if (record == records_.end()) return;  // removed meanwhile
    record->second.status = std::move(status);
    record->second.inspected = ticket;
}

std::optional<DaemonFigures> ContainerRecords::recorded_info(Ticket& ticket) {
    std::lock_guard lock(mutex_);
    // The image events take the place of a container's changes.
    ticket = {watch_, image_changes_};
    if (!watching_ || !info_ || info_asked_ != ticket) return std::nullopt;
    return info_;
}

void ContainerRecords::record_info(DaemonFigures info, Ticket ticket) {
    std::lock_guard lock(mutex_);
    info_ = std::move(info);
    info_asked_ = ticket;
}

std::size_t ContainerRecords::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace nimbrel::containers
