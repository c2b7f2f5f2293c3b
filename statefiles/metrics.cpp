#include "statefiles/metrics.hpp"

#include "core/whole_number.hpp"
#include "statefiles/summaries.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr double kKiB = 1024;

std::string_view text_of(const EntryMap& entries, std::string_view key, std::string_view absent) {
    const std::string* value = entries.find(key);
    return value ? std::string_view(*value) : absent;
}

// An absent numeric entry counts as the text "0", as in the summaries.
std::int64_t number_of(const EntryMap& entries, std::string_view key) {
    return safe_int(text_of(entries, key, "0"));
}

struct DiskFigures {
    std::string_view model, status;
    std::int64_t size = 0, used = 0, free = 0, errors = 0;
    std::optional<std::int64_t> temperature;
};

struct ShareFigures {
    std::int64_t size = 0, used = 0, free = 0;
};

MetricSample sample(std::string_view label, const std::string& name, double value) {
    return {{{label, name}}, value};
}

}  // namespace

std::vector<MetricFamily> cpu_families(const SectionMap& cpuload) {
    MetricFamily usage{"nimbrel_cpu_usage_ratio", "CPU usage from 0 to 1, per section of the CPU-load state file.",
                       "gauge", {}};
    for (const auto& [name, entries] : cpuload) {
        const std::int64_t host = parse_whole_number_strict(text_of(entries, "host", "0"));
        usage.samples.push_back(sample("cpu", name, static_cast<double>(host) / 100));
    }
    return {std::move(usage)};
}

std::vector<MetricFamily> disk_families(const SectionMap& disks) {
    // Under their cleaned names; a later section whose name cleans to the same
    // text takes the earlier one's place, as in the disk route.
    OrderedMap<DiskFigures> figures;
    for (const auto& [name, entries] : disks) {
        DiskFigures disk;
        disk.size = number_of(entries, "size");
        if (disk.size <= 0) continue;
        disk.used = number_of(entries, "fsUsed");
        disk.free = number_of(entries, "fsFree");
        disk.errors = number_of(entries, "numErrors");
        disk.model = text_of(entries, "id", "");
        disk.status = text_of(entries, "status", "");
        // A spun-down disk's "*" (or no temp at all) is no temperature.
        if (const std::string* temp = entries.find("temp")) disk.temperature = parse_whole_number(*temp);
        figures.assign(clean_name(name), disk);
    }

    MetricFamily size{"nimbrel_disk_size_bytes", "Size of the disk's file system.", "gauge", {}};
    MetricFamily used{"nimbrel_disk_used_bytes", "Space used on the disk's file system.", "gauge", {}};
    MetricFamily free{"nimbrel_disk_free_bytes", "Space free on the disk's file system.", "gauge", {}};
    MetricFamily temperature{"nimbrel_disk_temperature_celsius",
                             "Temperature of the disk; absent while it is spun down.", "gauge", {}};
    MetricFamily errors{"nimbrel_disk_errors", "Errors the array counts for the disk (it can reset them).", "gauge",
                        {}};
    MetricFamily ok{"nimbrel_disk_ok", "1 when the disk's status is DISK_OK, else 0.", "gauge", {}};
    MetricFamily info{"nimbrel_disk_info", "The disk's model and status, as labels; always 1.", "gauge", {}};
    for (const auto& [name, disk] : figures) {
        size.samples.push_back(sample("disk", name, static_cast<double>(disk.size) * kKiB));
        used.samples.push_back(sample("disk", name, static_cast<double>(disk.used) * kKiB));
        free.samples.push_back(sample("disk", name, static_cast<double>(disk.free) * kKiB));
        if (disk.temperature)
            temperature.samples.push_back(sample("disk", name, static_cast<double>(*disk.temperature)));
        errors.samples.push_back(sample("disk", name, static_cast<double>(disk.errors)));
        ok.samples.push_back(sample("disk", name, disk.status == "DISK_OK" ? 1 : 0));
        info.samples.push_back(
            {{{"disk", name}, {"model", std::string(disk.model)}, {"status", std::string(disk.status)}}, 1});
    }
    return {std::move(size), std::move(used), std::move(free), std::move(temperature),
            std::move(errors), std::move(ok),   std::move(info)};
}

std::vector<MetricFamily> share_families(const SectionMap& shares) {
    OrderedMap<ShareFigures> figures;
    for (const auto& [name, entries] : shares) {
        ShareFigures share;
        share.free = number_of(entries, "free");
        share.used = number_of(entries, "used");
        if (__builtin_add_overflow(share.free, share.used, &share.size))
            throw std::overflow_error("share " + name + ": free plus used is beyond the 64-bit range");
        figures.assign(clean_name(name), share);
    }
    MetricFamily size{"nimbrel_share_size_bytes", "Size of the share: its free plus its used space.", "gauge", {}};
    MetricFamily used{"nimbrel_share_used_bytes", "Space used by the share.", "gauge", {}};
    MetricFamily free{"nimbrel_share_free_bytes", "Space free for the share.", "gauge", {}};
    for (const auto& [name, share] : figures) {
        size.samples.push_back(sample("share", name, static_cast<double>(share.size) * kKiB));
        used.samples.push_back(sample("share", name, static_cast<double>(share.used) * kKiB));
        free.samples.push_back(sample("share", name, static_cast<double>(share.free) * kKiB));
    }
    return {std::move(size), std::move(used), std::move(free)};
}
