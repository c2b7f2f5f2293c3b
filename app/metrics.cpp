#include "app/metrics.hpp"

#include "core/log.hpp"
#include "core/metrics_text.hpp"
#include "kernel/collectors.hpp"
#include "kernel/proc_file.hpp"
#include "statefiles/ini_file.hpp"
#include "statefiles/collectors.hpp"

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
    return scan_state_file(state_file_path(state_dir, file_name));
}

// How one source's read went.
struct SourceRead {
    std::string_view name;
    std::optional<std::string> failure;
    double seconds = 0;
};

// A scrape's text is some tens of kB: each thread keeps the size of its last
// one, so that the next is written without growing its buffer.
thread_local std::size_t last_scrape_size = 32 * 1024;

}  // namespace

std::string scrape_metrics(const MetricsSources& sources, const ContainerCollection& containers, SourceHealth& health,
                           std::string_view version) {
    using Writer = std::function<void(std::string&)>;
    const std::pair<std::string_view, Writer> readers[] = {
        {"cpu",
         [&](std::string& out) {
             append_cpu_metrics(out, extract_cpu_summary(read_state_file(sources.state_dir, "cpuload.ini")));
         }},
        {"disks",
         [&](std::string& out) {
             append_disk_metrics(out, extract_disks_summary(read_state_file(sources.state_dir, "disks.ini")));
         }},
        {"shares",
         [&](std::string& out) {
             append_share_metrics(out, extract_shares_summary(read_state_file(sources.state_dir, "shares.ini")));
         }},
        {"meminfo", [&](std::string& out) { append_memory_metrics(out, read_proc_file(sources.meminfo)); }},
        {"loadavg", [&](std::string& out) { append_load_metrics(out, read_proc_file(sources.loadavg)); }},
        {"uptime", [&](std::string& out) { append_uptime_metrics(out, read_proc_file(sources.uptime)); }},
    };
    std::string out;
    out.reserve(last_scrape_size + last_scrape_size / 8);
    std::vector<SourceRead> reads;
    reads.reserve(std::size(readers) + 1);
    for (const auto& [name, write] : readers) {
        SourceRead source{name, std::nullopt, 0};
        const auto start = std::chrono::steady_clock::now();
        const std::size_t mark = out.size();
        try {
            write(out);
        } catch (const std::exception& e) {
            source.failure = e.what();
            out.resize(mark);  // a source that fails is left out whole
        }
        source.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reads.push_back(std::move(source));
    }
    SourceRead docker{"docker", std::nullopt, containers.duration_seconds};
    if (containers.figures)
        append_container_metrics(out, *containers.figures);
    else
        docker.failure = containers.failure;
    reads.push_back(std::move(docker));

    append_metric_head(out, "nimbrel_source_up", "1 when the source was read for this scrape, 0 when it failed.",
                       "gauge");
    for (const auto& source : reads) {
        health.report(source.name, source.failure ? &*source.failure : nullptr);
        append_metric_sample(out, "nimbrel_source_up", {{"source", source.name}}, source.failure ? 0.0 : 1.0);
    }
    append_metric_head(out, "nimbrel_source_duration_seconds",
                       "Time reading the source took (the containers: their last collection).", "gauge");
    for (const auto& source : reads)
        append_metric_sample(out, "nimbrel_source_duration_seconds", {{"source", source.name}}, source.seconds);
    append_metric_head(out, "nimbrel_build_info", "The service's version, as a label; always 1.", "gauge");
    append_metric_sample(out, "nimbrel_build_info", {{"version", version}}, 1);
    last_scrape_size = out.size();
    return out;
}
