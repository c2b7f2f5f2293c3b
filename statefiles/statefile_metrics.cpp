/*
 * Turns scanned state files into the text of metric families. The three collectors at the end
 * differ only in the StateFiles member they read and in a small function that extracts summaries
 * and appends families; state_file_collector joins the two and keeps the finished text with the
 * scan it came from. Disk and share names are cleaned before they become labels, while CPU section
 * names stay as they stand. Nothing is caught here, so a failed read or extraction passes to
 * whoever runs the collector.
 */
#include "statefiles/statefile_metrics.hpp"

#include "statefiles/summaries.hpp"

#include <array>
#include <memory>

namespace nimbrel::statefiles {

namespace {

// The scale from the files' unit to bytes: a size of 2048 stands for 2048 * 1024 = 2097152 bytes.
constexpr double kKiB = 1024;

// A sample's one label: the disk's, share's or section's name.
auto named(std::string_view label) {
    // The lambda keeps only a view of the label's text, so that text must outlive it; the callers
    // here pass string literals.
    return [label](const auto& item) { return std::array<core::MetricLabel, 1>{{{label, item.first}}}; };
}

// The summary of a name's item.
constexpr auto summary = [](const auto& item) -> const auto& { return item.second; };

void append_cpu_families(std::string& out, const Summaries<CpuSummary>& cpus) {
    // The cast comes before the division, so a usage of 37 gives 0.37; dividing the integers would
    // give 0 for it.
    core::append_family(out, "nimbrel_cpu_usage_ratio",
                        "CPU usage from 0 to 1, per section of the CPU-load state file.", "gauge", cpus, named("cpu"),
                        [](const auto& cpu) { return std::optional(static_cast<double>(cpu.second.usage) / 100); });
}

void append_disk_families(std::string& out, const Summaries<DiskSummary>& disks) {
    // The files count space in KiB.
    core::append_member_families<DiskSummary, std::int64_t>(
        out, "gauge", disks, named("disk"),
        {{"nimbrel_disk_size_bytes", "Size of the disk's file system.", &DiskSummary::total_space, kKiB},
         {"nimbrel_disk_used_bytes", "Space used on the disk's file system.", &DiskSummary::used_space, kKiB},
         {"nimbrel_disk_free_bytes", "Space free on the disk's file system.", &DiskSummary::free_space, kKiB}},
        summary);
    core::append_family(out, "nimbrel_disk_temperature_celsius",
                        "Temperature of the disk; absent while it is spun down.", "gauge", disks, named("disk"),
                        [](const auto& disk) -> std::optional<double> {
                            // A disk without a temperature gets no sample, where the JSON answer
                            // has 0: a 0 here would read as a measured 0 degrees.
                            if (!disk.second.temperature) return std::nullopt;
                            return static_cast<double>(*disk.second.temperature);
                        });
    core::append_family(out, "nimbrel_disk_errors", "Errors the array counts for the disk (it can reset them).",
                        "gauge", disks, named("disk"),
                        [](const auto& disk) { return std::optional(static_cast<double>(disk.second.errors)); });
    // An absent status is held as an empty text, so it gives 0 like any other text that is not
    // exactly DISK_OK, and not a missing sample.
    core::append_family(out, "nimbrel_disk_ok", "1 when the disk's status is DISK_OK, else 0.", "gauge", disks,
                        named("disk"),
                        [](const auto& disk) { return std::optional(disk.second.status == "DISK_OK" ? 1.0 : 0.0); });
    core::append_family(out, "nimbrel_disk_spun_down", "1 while the disk sleeps (is spun down), else 0.", "gauge",
                        disks, named("disk"), [](const auto& disk) -> std::optional<double> {
                            // The outer optional tells whether the file gave a usable value, the
                            // inner bool what it was; test the first before reading the second.
                            if (!disk.second.spun_down) return std::nullopt;
                            return *disk.second.spun_down ? 1.0 : 0.0;
                        });
    core::append_member_families<DiskSummary, std::optional<std::int64_t>>(
        out, "counter", disks, named("disk"),
        {{"nimbrel_disk_reads_total", "Reads the array counts for the disk (it can reset them).", &DiskSummary::reads},
         {"nimbrel_disk_writes_total", "Writes the array counts for the disk (it can reset them).",
          &DiskSummary::writes}},
        summary);
    // The facts are in the labels and the value stays 1, so a changed status starts a new series
    // instead of changing a value.
    core::append_family(
        out, "nimbrel_disk_info", "The disk's model and status, as labels; always 1.", "gauge", disks,
        [](const auto& disk) {
            return std::array<core::MetricLabel, 3>{
                {{"disk", disk.first}, {"model", disk.second.model}, {"status", disk.second.status}}};
        },
        [](const auto&) { return std::optional(1.0); });
}

void append_share_families(std::string& out, const Summaries<ShareSummary>& shares) {
    core::append_member_families<ShareSummary, std::int64_t>(
        out, "gauge", shares, named("share"),
        {{"nimbrel_share_size_bytes", "Size of the share: its free plus its used space.", &ShareSummary::total_space,
          kKiB},
         {"nimbrel_share_used_bytes", "Space used by the share.", &ShareSummary::used_space, kKiB},
         {"nimbrel_share_free_bytes", "Space free for the share.", &ShareSummary::free_space, kKiB}},
        summary);
}

// The source of one state file, whose families `append` writes from its scan.
// The file is read on every scrape; its families are written afresh only when
// its bytes changed since the last (the NAS rewrites its files every so often,
// and scrapes come more often than that).
core::Collector state_file_collector(std::shared_ptr<const StateFiles> files, const StateFile StateFiles::*file,
                                     void (*append)(std::string&, const ScannedText&)) {
    // The collector shares ownership of the state files, so they live as long as it does. The memo
    // sits behind a pointer, so copies of the collector share one memo and the const call operator
    // can still fill it. The string parameter is unused, as the text is returned in shared_text.
    return [files = std::move(files), file, append, memo = std::make_shared<ScanMemo<std::string>>()](std::string&) {
        auto render = [append](const auto& scan) {
            std::string text;
            // The summaries made in here are views into the scan; only the finished string, which
            // owns its bytes, leaves the lambda.
            append(text, scan->scanned);
            return text;
        };
        // The scan is taken before the memo is asked, so a file that can no longer be read throws
        // instead of giving the remembered text.
        return core::Collected{.shared_text = memo->get(((*files).*file).scan(), render)};
    };
}

}  // namespace

core::Collector cpu_collector(std::shared_ptr<const StateFiles> files) {
    return state_file_collector(std::move(files), &StateFiles::cpu, [](std::string& out, const ScannedText& text) {
        // One section whose host is not a whole number makes the extraction throw, and then no CPU
        // family is written, not even for the good sections.
        append_cpu_families(out, extract_cpu_summary(text));
    });
}

core::Collector disks_collector(std::shared_ptr<const StateFiles> files) {
    return state_file_collector(std::move(files), &StateFiles::disks, [](std::string& out, const ScannedText& text) {
        // The uncleaned summaries are a temporary that lives until the append is done, and the
        // cleaned names are views into the scanned text itself.
        append_disk_families(out, clean_names(extract_disks_summary(text)));
    });
}

core::Collector shares_collector(std::shared_ptr<const StateFiles> files) {
    return state_file_collector(std::move(files), &StateFiles::shares, [](std::string& out, const ScannedText& text) {
        append_share_families(out, clean_names(extract_shares_summary(text)));
    });
}

}  // namespace nimbrel::statefiles
