#include "app/metrics.hpp"

#include "core/log.hpp"
#include "kernel/metrics.hpp"
#include "kernel/proc_file.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/metrics.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

void SourceHealth::report(std::string_view source, const std::string* failure) {
    bool log_failure = false, log_recovery = false;
    {
        std::lock_guard lock(mutex_);
        auto [state, added] = failing_.try_emplace(std::string(source), false);
        const bool failing = failure != nullptr;
        log_failure = failing && !state->second;
        log_recovery = !failing && state->second;
        state->second = failing;
    }
    if (log_failure) logger().error("Metrics source {} is failing: {}", source, *failure);
    if (log_recovery) logger().error("Metrics source {} has recovered", source);
}

namespace {

// The file's sections, as views into this thread's copy of it.
const ScannedText& read_state_file(const std::string& state_dir, std::string_view file_name) {
    std::string path = state_dir;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += file_name;
    return scan_state_file(path);
}

// How one source's read went.
struct SourceRead {
    std::string_view name;
    std::optional<std::string> failure;
    double seconds = 0;
};

}  // namespace

std::string scrape_metrics(const MetricsSources& sources, const ContainerCollection& containers, SourceHealth& health,
                           std::string_view version) {
    const std::pair<std::string_view, std::function<std::vector<MetricFamily>()>> readers[] = {
        {"cpu", [&] { return cpu_families(extract_cpu_summary(read_state_file(sources.state_dir, "cpuload.ini"))); }},
        {"disks", [&] { return disk_families(extract_disks_summary(read_state_file(sources.state_dir, "disks.ini"))); }},
        {"shares",
         [&] { return share_families(extract_shares_summary(read_state_file(sources.state_dir, "shares.ini"))); }},
        {"meminfo", [&] { return memory_families(read_proc_file(sources.meminfo)); }},
        {"loadavg", [&] { return load_families(read_proc_file(sources.loadavg)); }},
        {"uptime", [&] { return uptime_families(read_proc_file(sources.uptime)); }},
    };
    std::string out;
    out.reserve(64 * 1024);
    std::vector<SourceRead> reads;
    for (const auto& [name, read] : readers) {
        SourceRead source{name, std::nullopt, 0};
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        try {
            for (const auto& family : read()) append_metric_family(text, family);
        } catch (const std::exception& e) {
            source.failure = e.what();
            text.clear();  // a source that fails is left out whole
        }
        source.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out += text;
        reads.push_back(std::move(source));
    }
    SourceRead docker{"docker", std::nullopt, containers.duration_seconds};
    if (containers.figures) {
        for (const auto& family : container_families(*containers.figures)) append_metric_family(out, family);
    } else {
        docker.failure = containers.failure;
    }
    reads.push_back(std::move(docker));

    MetricFamily up{"nimbrel_source_up", "1 when the source was read for this scrape, 0 when it failed.", "gauge", {}};
    MetricFamily duration{"nimbrel_source_duration_seconds",
                          "Time reading the source took (the containers: their last collection).", "gauge", {}};
    for (const auto& source : reads) {
        health.report(source.name, source.failure ? &*source.failure : nullptr);
        up.samples.push_back({{{"source", std::string(source.name)}}, source.failure ? 0.0 : 1.0});
        duration.samples.push_back({{{"source", std::string(source.name)}}, source.seconds});
    }
    append_metric_family(out, up);
    append_metric_family(out, duration);
    append_metric_family(out, {"nimbrel_build_info", "The service's version, as a label; always 1.", "gauge",
                               {{{{"version", std::string(version)}}, 1}}});
    return out;
}
