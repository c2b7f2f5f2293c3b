/*
 * Answers the array's disks as a JSON list with their read and write rates, and supplies the
 * sampler with the counters those rates come from. Both sides take their disks from
 * clean_names(extract_disks_summary(...)), because a rate is looked up by the disk's name and the
 * two must agree. The route remembers in two layers: the disks taken from a scan, and the finished
 * text made from those disks and the sampler's two readings.
 */
#include "statefiles/array.hpp"

#include "core/json.hpp"
#include "statefiles/summaries.hpp"

#include <vector>

namespace nimbrel::statefiles {

namespace {

// One disk of the answer, owning its texts: it is remembered while the file's bytes are the same.
struct ArrayDisk {
    std::string name;
    std::string status;
    // None when the file does not tell; the answer then says null rather than false.
    std::optional<bool> spun_down;
    std::optional<std::int64_t> temperature, reads, writes;
    std::int64_t errors;
};

}  // namespace

// Outside the unnamed namespace because the header declares it and the route's members name it.
struct ArrayDisks {
    std::vector<ArrayDisk> disks;
};

namespace {

ArrayDisks array_disks(const ScannedText& text) {
    ArrayDisks disks;
    // Comparing the optional with true holds only for a disk known to sleep, so one whose state is
    // unknown keeps its temperature.
    for (const auto& [name, disk] : clean_names(extract_disks_summary(text)))
        disks.disks.push_back({.name = std::string(name),
                         .status = std::string(disk.status),
                         .spun_down = disk.spun_down,
                         .temperature = disk.spun_down == true ? std::nullopt : disk.temperature,
                         .reads = disk.reads,
                         .writes = disk.writes,
                         .errors = disk.errors});
    return disks;
}

// A missing rate is passed on as none, not as 0, which would read as an idle disk; 3.14159 becomes
// 3.14.
void append_rate(std::string& out, const std::optional<double>& rate) {
    core::append_json_number(out, rate ? std::optional(core::round2(*rate)) : std::nullopt);
}

}  // namespace

ArrayRoute::ArrayRoute(std::shared_ptr<const StateFiles> files) : files_(std::move(files)) {}
ArrayRoute::~ArrayRoute() = default;

namespace {

std::string array_answer(const std::vector<ArrayDisk>& disks, const core::ReadingPair& rates) {
    std::string out;
    // The size is only an estimate to spare reallocations; longer names or statuses just make the
    // string grow.
    out.reserve(64 + 256 * disks.size());
    out += '[';
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const ArrayDisk& disk = disks[i];
        // The opening bracket is already there, so more than one character means an object came
        // before and needs a comma.
        if (out.size() > 1) out += ',';
        core::JsonObjectWriter object(out);
        core::append_json_string(object.member("name"), disk.name);
        std::string& spun_down = object.member("spun_down");
        spun_down += disk.spun_down ? (*disk.spun_down ? "true" : "false") : "null";
        core::append_json_number(object.member("temperature_celsius"), disk.temperature);
        core::append_json_number(object.member("reads_total"), disk.reads);
        core::append_json_number(object.member("writes_total"), disk.writes);
        // The sampler read the same file: the disks stand in the same order.
        append_rate(object.member("reads_per_second"), rates.rate(disk.name, kDiskReads, i));
        append_rate(object.member("writes_per_second"), rates.rate(disk.name, kDiskWrites, i));
        core::append_json_string(object.member("status"), disk.status);
        core::append_json_number(object.member("errors"), disk.errors);
        object.close();
    }
    out += ']';
    return out;
}

}  // namespace

// The file is scanned on each call, before either memo is asked, so its failure reaches the caller
// even when an answer is remembered. A new sampler reading alone rebuilds the text but not the
// disks.
std::string ArrayRoute::get_array(const core::ReadingPair& rates) const {
    const auto found =
        memo_.get(files_->disks.scan_reported(), [](const auto& scan) { return array_disks(scan->scanned); });
    return *answer_.get(AnswerInputs{found, rates.previous, rates.latest},
                        [&](const AnswerInputs&) { return array_answer(found->disks, rates); });
}

core::SamplerSource disks_sampler_source(std::shared_ptr<const StateFiles> files) {
    return {"disks", [files = std::move(files)] {
                core::Subjects subjects;
                // A count the file lacks stays none, so it is not mistaken for a counter standing
                // at 0. The counters below must follow the order of DiskCounter, since the route
                // picks them by that index.
                auto counter = [](const std::optional<std::int64_t>& count) -> std::optional<std::uint64_t> {
                    if (!count) return std::nullopt;
                    return static_cast<std::uint64_t>(*count);
                };
                for (const auto& [name, disk] : clean_names(extract_disks_summary(files->disks.scan()->scanned)))
                    subjects.emplace_back(std::string(name), core::Counters{counter(disk.reads), counter(disk.writes)});
                return subjects;
            }};
}

}  // namespace nimbrel::statefiles
