#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>

namespace nimbrel::core {

// The one process-wide logger: standard error, "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message",
// each message written whole under concurrent threads. Threshold DEBUG until
// the server starts, INFO from then on.
spdlog::logger& logger();

// Raises the threshold to INFO, as the server is about to start.
void raise_log_threshold();

// Adds a destination with the same layout (tests collect log lines with it).
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace nimbrel::core
