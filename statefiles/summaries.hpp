#pragma once

#include "core/json.hpp"
#include "statefiles/section_map.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The whole number in `value`, or `default_value` when the text is not one.
std::int64_t safe_int(std::string_view value, std::int64_t default_value = 0);

// Section name (as it stands) to {"usage": host}. A `host` that is not a whole
// number throws std::invalid_argument: the answer becomes the generic 500.
JsonObject extract_cpu_summary(const SectionMap& data);

// Section name to disk summary, for the sections whose size is above 0.
JsonObject extract_disks_summary(const SectionMap& data);

// Section name to share summary, one for every section.
JsonObject extract_shares_summary(const SectionMap& data);

// A section name without the runs of double quotes at its start and end.
std::string clean_name(std::string_view name);

// The summaries under their cleaned names, in order; when two names clean to
// the same text, the later summary takes the earlier one's place.
JsonObject clean_names(JsonObject summaries);
