/*
 * Turns the summaries of the CPU-load, disk and share state files into gauge families. Each
 * function sets up its families without samples, walks its summaries once in their order, and
 * returns the families as a vector. Nothing is read from disk or kept between calls.
 */
#include "statefiles/metrics.hpp"

#include <string>

namespace {

// Being a double, it makes sizes floating-point products: 2 KiB give 2048 bytes, and a large count
// cannot overflow an integer.
constexpr double kKiB = 1024;

// The name is copied into a string of its own; the label is handed on as it came, and callers pass
// literals, which outlive any sample.
MetricSample sample(std::string_view label, std::string_view name, double value) {
    return {{{label, std::string(name)}}, value};
}

}  // namespace

std::vector<MetricFamily> cpu_families(const Summaries<CpuSummary>& cpus) {
    MetricFamily usage{"nimbrel_cpu_usage_ratio", "CPU usage from 0 to 1, per section of the CPU-load state file.",
                       "gauge", {}};
    // Usage is a percentage: 37 gives 0.37. Casting before the division keeps the fraction. Unlike
    // disks and shares, these names do not go through clean_names.
    for (const auto& [name, cpu] : cpus) usage.samples.push_back(sample("cpu", name, static_cast<double>(cpu.usage) / 100));
    return {std::move(usage)};
}

std::vector<MetricFamily> disk_families(const Summaries<DiskSummary>& disks) {
    MetricFamily size{"nimbrel_disk_size_bytes", "Size of the disk's file system.", "gauge", {}};
    MetricFamily used{"nimbrel_disk_used_bytes", "Space used on the disk's file system.", "gauge", {}};
    MetricFamily free{"nimbrel_disk_free_bytes", "Space free on the disk's file system.", "gauge", {}};
    MetricFamily temperature{"nimbrel_disk_temperature_celsius",
                             "Temperature of the disk; absent while it is spun down.", "gauge", {}};
    MetricFamily errors{"nimbrel_disk_errors", "Errors the array counts for the disk (it can reset them).", "gauge",
                        {}};
    MetricFamily ok{"nimbrel_disk_ok", "1 when the disk's status is DISK_OK, else 0.", "gauge", {}};
    MetricFamily info{"nimbrel_disk_info", "The disk's model and status, as labels; always 1.", "gauge", {}};
    for (const auto& [name, disk] : clean_names(disks)) {
        size.samples.push_back(sample("disk", name, static_cast<double>(disk.total_space) * kKiB));
        used.samples.push_back(sample("disk", name, static_cast<double>(disk.used_space) * kKiB));
        free.samples.push_back(sample("disk", name, static_cast<double>(disk.free_space) * kKiB));
        // A disk without a reading gets no sample rather than a 0, so this family can hold fewer
        // samples than the others, or none.
        if (disk.temperature_reading)
            temperature.samples.push_back(sample("disk", name, static_cast<double>(*disk.temperature_reading)));
        errors.samples.push_back(sample("disk", name, static_cast<double>(disk.errors)));
        ok.samples.push_back(sample("disk", name, disk.status == "DISK_OK" ? 1 : 0));
        // A sample's value is a number, so the texts travel as labels. When a disk's status
        // changes, its label set does too, which Prometheus takes as a new series.
        info.samples.push_back({{{"disk", std::string(name)},
                                 {"model", std::string(disk.model)},
                                 {"status", std::string(disk.status)}},
                                1});
    }
    return {std::move(size), std::move(used), std::move(free), std::move(temperature),
            std::move(errors), std::move(ok),   std::move(info)};
}

std::vector<MetricFamily> share_families(const Summaries<ShareSummary>& shares) {
    MetricFamily size{"nimbrel_share_size_bytes", "Size of the share: its free plus its used space.", "gauge", {}};
    MetricFamily used{"nimbrel_share_used_bytes", "Space used by the share.", "gauge", {}};
    MetricFamily free{"nimbrel_share_free_bytes", "Space free for the share.", "gauge", {}};
    for (const auto& [name, share] : clean_names(shares)) {
        size.samples.push_back(sample("share", name, static_cast<double>(share.total_space) * kKiB));
        used.samples.push_back(sample("share", name, static_cast<double>(share.used_space) * kKiB));
        free.samples.push_back(sample("share", name, static_cast<double>(share.free_space) * kKiB));
    }
    return {std::move(size), std::move(used), std::move(free)};
}
