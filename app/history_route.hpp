#pragma once

#include "core/history.hpp"
#include "core/json.hpp"
#include "http/reply.hpp"

#include <memory>
#include <mutex>

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::app {

// The latest `since` taken: the end of year 9999, in Unix seconds.
inline constexpr std::int64_t kLatestSince = 253402300799;

// The query of GET /api/history: `range` (1h, the default, or 24h), `series`
// once for each series asked (none: all) and `since` (Unix seconds: only the
// points after it). Anything else, a value that is not UTF-8, a parameter
// given twice (a series asked twice) is HttpError 400 naming it.
core::HistoryQuery parse_history_query(std::string_view query);

// GET /api/history: the history's answer; a series it does not keep is
// HttpError 400 naming it.
std::string get_history(const core::History& history, std::string_view query);

// GET /api/history with its whole answers remembered: the last gzip-compressed
// answer of each range without `series` and `since` (a page opening) stands
// while the history's version for its range does. Called from any thread.
class HistoryAnswers {
public:
    explicit HistoryAnswers(std::shared_ptr<const core::History> history) : history_(std::move(history)) {}

    // The answer for `query`, compressed already when the client takes gzip.
    http::Result get(std::string_view query, bool accepts_gzip);

private:
    struct Memo {
        std::uint64_t version = 0;
        std::shared_ptr<const std::string> gzip;  // none: nothing remembered
    };
    std::shared_ptr<const core::History> history_;
    std::mutex mutex_;
    Memo memos_[2];  // by range: the hour, the day
};

// The OpenAPI description of its parameters and of its answer.
core::JsonArray history_parameters();
core::JsonValue history_schema();

}  // namespace nimbrel::app
