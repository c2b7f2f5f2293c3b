#include "statefiles/handlers.hpp"

#include "core/http_error.hpp"
#include "statefiles/ordered_map.hpp"
#include "statefiles/summaries.hpp"

namespace nimbrel::statefiles {

// What one state file's bytes answer: all its summaries, and each name's
// summary, which a request for one name finds without scanning the file.
struct Answers {
    std::string all;
    OrderedMap<std::string> each;
};

namespace {

template <typename Summary>
Answers answers_of(const Summaries<Summary>& summaries) {
    Answers answers{summaries_json(summaries), {}};
    answers.each.reserve(summaries.size());
    for (const auto& [name, summary] : summaries) answers.each.assign(name, summary_json(summary));
    return answers;
}

// The answers of a state file, which is read on every call; they are made
// from its scan (`make(scanned)`) only when its bytes are not those they were
// last made from (the NAS rewrites its files every so often, requests come far
// more often).
template <typename Value, typename Make>
std::shared_ptr<const Value> answers(ScanMemo<Value>& memo, const StateFile& file, const Make& make) {
    return memo.get(file.scan_reported(), [&](const auto& scan) { return make(scan->scanned); });
}

// The answer of that name; none is HttpError 404 "{kind} {name} not found", not logged.
std::string named(const Answers& answers, const std::string& name, const char* kind) {
    const std::string* answer = answers.each.find(name);
    if (!answer) throw core::HttpError(404, std::string(kind) + " " + name + " not found");
    return *answer;
}

}  // namespace

StateFileRoutes::StateFileRoutes(std::shared_ptr<const StateFiles> files) : files_(std::move(files)) {}
StateFileRoutes::~StateFileRoutes() = default;

std::string StateFileRoutes::get_cpu() const {
    return *answers(cpu_, files_->cpu,
                    [](const ScannedText& text) { return summaries_json(extract_cpu_summary(text)); });
}

std::string StateFileRoutes::get_disks() const {
    return disks()->all;
}

std::string StateFileRoutes::get_disk(const std::string& disk_id) const {
    return named(*disks(), disk_id, "Disk");
}

std::string StateFileRoutes::get_shares() const {
    return shares()->all;
}

std::string StateFileRoutes::get_share(const std::string& share_name) const {
    return named(*shares(), share_name, "Share");
}

std::shared_ptr<const Answers> StateFileRoutes::disks() const {
    return answers(disks_, files_->disks,
                   [](const ScannedText& text) { return answers_of(clean_names(extract_disks_summary(text))); });
}

std::shared_ptr<const Answers> StateFileRoutes::shares() const {
    return answers(shares_, files_->shares,
                   [](const ScannedText& text) { return answers_of(clean_names(extract_shares_summary(text))); });
}

}  // namespace nimbrel::statefiles
