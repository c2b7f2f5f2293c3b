/*
 * Builds the process's logger on the first call of logger() and hands out that same object from
 * then on. Its layout comes from make_formatter, which is run again for each sink added later, so
 * all of them print alike. The threshold belongs to the logger and so applies to added sinks too.
 */
#include "core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

namespace nimbrel::core {

namespace {

// spdlog's own level names are lower case; the log layout wants ERROR, INFO, ...
class upper_level_flag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        // Indexed by spdlog's level number, so the names must stay in the order of its enum, from
        // trace (0) to off (6).
        auto name = names[static_cast<int>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<upper_level_flag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered before set_pattern, which compiles the pattern and must already know
    // '*'.
    formatter->add_flag<upper_level_flag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    return formatter;
}

std::shared_ptr<spdlog::logger> make_logger() {
    // stderr_sink_mt holds a lock around each formatted write.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto log = std::make_shared<spdlog::logger>("nimbrel-stats-api", sink);
    log->set_formatter(make_formatter());
    log->set_level(spdlog::level::debug);
    // Trace is the lowest level, so every message that is logged is flushed at once.
    log->flush_on(spdlog::level::trace);
    return log;
}

}  // namespace

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> instance = make_logger();
    return *instance;
}

void raise_log_threshold() {
    logger().set_level(spdlog::level::info);
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(make_formatter());
    logger().sinks().push_back(std::move(sink));
}

}  // namespace nimbrel::core
