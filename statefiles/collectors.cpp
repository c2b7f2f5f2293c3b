/*
 * Writes the CPU, disk and share summaries as gauge families in the metrics text, appending to the
 * caller's string. Each public function chooses names, help texts and units, and append_family
 * writes one head followed by that family's samples. Disk and share names are cleaned first, while
 * CPU section names are used as they come. Nothing is kept between calls.
 */
#include "statefiles/collectors.hpp"

#include "core/metrics_text.hpp"

#include <initializer_list>

namespace {

constexpr double kKiB = 1024;

// One family with a sample per disk or share: `value` gives it, or none to leave the sample out.
template <typename Summary, typename Value>
void append_family(std::string& out, std::string_view name, std::string_view help, std::string_view label,
                   const Summaries<Summary>& summaries, Value value) {
    // The head is written even when no sample follows, for example when no disk has a temperature.
    append_metric_head(out, name, help, "gauge");
    for (const auto& [key, summary] : summaries)
        if (const std::optional<double> v = value(summary)) append_metric_sample(out, name, {{label, key}}, *v);
}

// The size, used and free bytes of each disk or share (the files count KiB).
template <typename Summary>
struct SpaceFamily {
    std::string_view name;
    std::string_view help;
    // The summary's field to write, as a pointer to member, so that one loop serves both disks and
    // shares.
    std::int64_t Summary::*kib;
};

template <typename Summary>
void append_space_families(std::string& out, std::string_view label, const Summaries<Summary>& summaries,
                           std::initializer_list<SpaceFamily<Summary>> families) {
    // Families are the outer loop because the text format wants all samples of one metric
    // together, under its head.
    for (const auto& family : families)
        append_family(out, family.name, family.help, label, summaries, [&](const Summary& s) {
            // Converted before multiplying, so a large count cannot overflow the integer; 4 KiB
            // gives 4096.
            return std::optional(static_cast<double>(s.*family.kib) * kKiB);
        });
}

}  // namespace

// Usage is converted to double before the division, so that 37 gives 0.37 and not a whole number.
void append_cpu_metrics(std::string& out, const Summaries<CpuSummary>& cpus) {
    append_family(out, "nimbrel_cpu_usage_ratio", "CPU usage from 0 to 1, per section of the CPU-load state file.",
                  "cpu", cpus, [](const CpuSummary& cpu) { return std::optional(static_cast<double>(cpu.usage) / 100); });
}

void append_disk_metrics(std::string& out, const Summaries<DiskSummary>& all) {
    // Cleaned once and used for all the families below, so a disk carries the same label in each
    // and they can be joined on it.
    const auto disks = clean_names(all);
    append_space_families<DiskSummary>(
        out, "disk", disks,
        {{"nimbrel_disk_size_bytes", "Size of the disk's file system.", &DiskSummary::total_space},
         {"nimbrel_disk_used_bytes", "Space used on the disk's file system.", &DiskSummary::used_space},
         {"nimbrel_disk_free_bytes", "Space free on the disk's file system.", &DiskSummary::free_space}});
    append_family(out, "nimbrel_disk_temperature_celsius", "Temperature of the disk; absent while it is spun down.",
                  "disk", disks, [](const DiskSummary& d) -> std::optional<double> {
                      // Leaves the sample out, as a 0 would look like a real temperature.
                      if (!d.temperature) return std::nullopt;
                      return static_cast<double>(*d.temperature);
                  });
    // A gauge rather than a counter, since the value may fall when the array resets it.
    append_family(out, "nimbrel_disk_errors", "Errors the array counts for the disk (it can reset them).", "disk",
                  disks, [](const DiskSummary& d) { return std::optional(static_cast<double>(d.errors)); });
    // Any other status gives 0, an empty one included.
    append_family(out, "nimbrel_disk_ok", "1 when the disk's status is DISK_OK, else 0.", "disk", disks,
                  [](const DiskSummary& d) { return std::optional(d.status == "DISK_OK" ? 1.0 : 0.0); });
    // Written by hand because append_family gives a sample one label and this one has three. A
    // change of model or status starts a new series rather than changing a value.
    append_metric_head(out, "nimbrel_disk_info", "The disk's model and status, as labels; always 1.", "gauge");
    for (const auto& [name, disk] : disks)
        append_metric_sample(out, "nimbrel_disk_info", {{"disk", name}, {"model", disk.model}, {"status", disk.status}},
                             1);
}

void append_share_metrics(std::string& out, const Summaries<ShareSummary>& all) {
    append_space_families<ShareSummary>(
        out, "share", clean_names(all),
        {{"nimbrel_share_size_bytes", "Size of the share: its free plus its used space.", &ShareSummary::total_space},
         {"nimbrel_share_used_bytes", "Space used by the share.", &ShareSummary::used_space},
         {"nimbrel_share_free_bytes", "Space free for the share.", &ShareSummary::free_space}});
}
