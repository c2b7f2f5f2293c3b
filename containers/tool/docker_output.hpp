#pragma once

#include "core/json.hpp"

#include <string_view>

namespace nimbrel::containers {

// Readers of what the docker tool prints: no process handling here, only text in
// and JSON values out.

// The bytes as UTF-8 text; throws std::runtime_error naming `stream` and the
// offset of the first byte that is not UTF-8.
std::string_view as_utf8(std::string_view bytes, std::string_view stream);

// The text without white space at either end (Unicode white space, as the
// text is UTF-8).
std::string_view strip_white_space(std::string_view text);

// The container records of the stats command's lines, printed with the format
// "{{.Container}},{{.Name}},{{.CPUPerc}},{{.MemUsage}},{{.NetIO}},{{.BlockIO}},{{.PIDs}}"
// enclosed in double quotes. Each line loses the run of double quotes at its
// start and at its end (nothing else), is split at every ",", and its first seven
// fields become container_id, name, cpu_usage, memory_usage, network_io, block_io
// and pids, all strings; further fields are ignored. Throws std::runtime_error
// for a line of fewer than seven fields. `text` is split at every LF, so an empty
// text is one empty line: callers answer an empty output themselves.
core::JsonValue read_stats_lines(std::string_view text);

// The daemon summary of the info command's JSON object:
// {"containers": {"total", "running", "paused", "stopped"}, "images", "storage_driver"},
// each value copied as it is, 0 (or "" for the driver) where the member is absent.
core::JsonValue summarize_docker_info(const core::JsonObject& info);

}  // namespace nimbrel::containers
