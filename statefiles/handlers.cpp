#include "statefiles/handlers.hpp"

#include "core/http_error.hpp"
#include "core/memo.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/ini_scanner.hpp"
#include "statefiles/section_map.hpp"
#include "statefiles/summaries.hpp"

namespace nimbrel::statefiles {

namespace {

// What one state file's bytes answer: all its summaries, and each name's
// summary, which a request for one name finds without scanning the file.
struct Answers {
    std::string all;
    OrderedMap<std::string> each;
};

template <typename Summary>
Answers answers_of(const Summaries<Summary>& summaries) {
    Answers answers{summaries_json(summaries), {}};
    answers.each.reserve(summaries.size());
    for (const auto& [name, summary] : summaries) answers.each.assign(name, summary_json(summary));
    return answers;
}

// The answers of the state file in `state_dir`, which is read on every call;
// they are made from its text (`make(scanned)`) only when its bytes are not
// those they were last made from (the NAS rewrites its files every so often,
// requests come far more often). Kept for the process: they follow from the
// bytes alone, whichever directory the file is in.
template <typename Value, typename Make>
std::shared_ptr<const Value> answers(core::Memo<Value>& kept, const std::string& state_dir,
                                     std::string_view file_name, const Make& make) {
    const std::string path = state_file_path(state_dir, file_name);
    return kept.get(reported(path, [&] { return read_state_file_bytes(path); }), [&](std::string_view bytes) {
        return make(reported(path, [&]() -> const ScannedText& { return scan_state_bytes(bytes); }));
    });
}

core::Memo<std::string> kept_cpu;
core::Memo<Answers> kept_disks;
core::Memo<Answers> kept_shares;

std::shared_ptr<const Answers> disks(const std::string& state_dir) {
    return answers(kept_disks, state_dir, kDisksFile,
                   [](const ScannedText& text) { return answers_of(clean_names(extract_disks_summary(text))); });
}

std::shared_ptr<const Answers> shares(const std::string& state_dir) {
    return answers(kept_shares, state_dir, kSharesFile,
                   [](const ScannedText& text) { return answers_of(clean_names(extract_shares_summary(text))); });
}

// The answer of that name; none is HttpError 404 "{kind} {name} not found", not logged.
std::string named(const Answers& answers, const std::string& name, const char* kind) {
    const std::string* answer = answers.each.find(name);
    if (!answer) throw core::HttpError(404, std::string(kind) + " " + name + " not found");
    return *answer;
}

}  // namespace

std::string get_cpu(const std::string& state_dir) {
    return *answers(kept_cpu, state_dir, kCpuFile,
                    [](const ScannedText& text) { return summaries_json(extract_cpu_summary(text)); });
}

std::string get_disks(const std::string& state_dir) {
    return disks(state_dir)->all;
}

std::string get_disk(const std::string& disk_id, const std::string& state_dir) {
    return named(*disks(state_dir), disk_id, "Disk");
}

std::string get_shares(const std::string& state_dir) {
    return shares(state_dir)->all;
}

std::string get_share(const std::string& share_name, const std::string& state_dir) {
    return named(*shares(state_dir), share_name, "Share");
}

}  // namespace nimbrel::statefiles
