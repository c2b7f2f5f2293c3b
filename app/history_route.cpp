/*
 * Answers requests for the history: the query is parsed strictly, core::History makes the JSON,
 * and it goes out plain or compressed. HistoryAnswers::get remembers one compressed answer for
 * each of the two ranges, good while the history's version for that range stays the same; narrower
 * queries and clients without gzip go through get_history. Bad input leaves as an HttpError with
 * status 400 whose detail names the trouble. The functions at the end describe the same parameters
 * and answer for the API description and must change along with them.
 */
#include "app/history_route.hpp"

#include "core/http_error.hpp"
#include "core/utf8.hpp"
#include "http/answer.hpp"
#include "http/gzip.hpp"

#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <charconv>

namespace nimbrel::app {

namespace {

core::HttpError bad(std::string detail) { return core::HttpError(400, std::move(detail)); }

// A value quoted for a detail, bytes that are not UTF-8 shown as U+FFFD by the JSON writer.
std::string quoted(std::string_view value) {
    // Bounds how much of a long input comes back in the answer: 100 bytes are shown whole, 101 are
    // cut and end in "...".
    constexpr std::size_t kShown = 100;
    std::string out = "\"";
    out += value.substr(0, kShown);
    if (value.size() > kShown) out += "...";
    out += '"';
    return out;
}

std::int64_t since_of(std::string_view text) {
    std::int64_t value = -1;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars alone would read "-0" as 0, so signs are refused by the first character. "12a"
    // fails because reading stops before the end, and a number too large for 64 bits fails through
    // ec.
    const bool whole = !text.empty() && text.front() != '-' && text.front() != '+' && r.ec == std::errc() &&
                       r.ptr == text.data() + text.size();
    if (!whole || value < 0 || value > kLatestSince)
        throw bad("Invalid since " + quoted(text) + ": it is a whole number of Unix seconds from 0 to " +
                  std::to_string(kLatestSince));
    return value;
}

}  // namespace

core::HistoryQuery parse_history_query(std::string_view query) {
    core::HistoryQuery parsed;
    if (query.empty()) return parsed;
    auto params = boost::urls::parse_query(query);
    // Fails on text that is not a valid query, such as the broken escape in "range=%zz".
    if (!params) throw bad("Invalid query");
    bool range_given = false, since_given = false;
    for (const auto& param : *params) {
        const std::string key = param.key.decode();
        // A parameter without "=" is treated as having an empty value, which each of the three
        // parameters refuses.
        const std::string value = param.has_value ? param.value.decode() : std::string();
        // Decoding escapes can yield any bytes. The key is tested first because later messages
        // repeat it as it is, without quoted().
        if (core::find_invalid_utf8(key) != std::string_view::npos)
            throw bad("Unknown parameter " + quoted(key) + ": the parameters are range, series and since");
        if (core::find_invalid_utf8(value) != std::string_view::npos)
            throw bad("The value of " + key + " is not UTF-8: " + quoted(value));
        // Used for range and since, each with its own flag. series may come again, but only with a
        // different name.
        auto once = [&](bool& given) {
            if (given) throw bad("The parameter " + key + " is given more than once");
            given = true;
        };
        if (key == "range") {
            once(range_given);
            if (value == "1h")
                parsed.range = core::HistoryRange::hour;
            else if (value == "24h")
                parsed.range = core::HistoryRange::day;
            else
                throw bad("Invalid range " + quoted(value) + ": it is 1h or 24h");
        } else if (key == "since") {
            once(since_given);
            parsed.since = since_of(value);
        } else if (key == "series") {
            if (value.empty()) throw bad("An empty series name: give each series by its name");
            if (std::ranges::find(parsed.series, value) != parsed.series.end())
                throw bad("The series " + quoted(value) + " is asked more than once");
            parsed.series.push_back(value);
        } else {
            throw bad("Unknown parameter " + quoted(key) + ": the parameters are range, series and since");
        }
    }
    return parsed;
}

std::string get_history(const core::History& history, std::string_view query) {
    auto answer = history.answer(parse_history_query(query));
    if (!answer.unknown_series.empty())
        throw bad("Unknown series " + quoted(answer.unknown_series) + ": GET /api/history lists the series kept");
    // Returning a member would copy it, and the text may be megabytes; the move avoids that.
    return std::move(answer.json);
}

http::Result HistoryAnswers::get(std::string_view query, bool accepts_gzip) {
    // Parsed before anything else, so a bad query is refused even when an answer is already
    // remembered.
    core::HistoryQuery parsed = parse_history_query(query);
    // Only the compressed whole answers are remembered: a day's plain text is megabytes.
    if (!accepts_gzip || !parsed.series.empty() || parsed.since) return get_history(*history_, query);
    Memo& memo = memos_[parsed.range == core::HistoryRange::day ? 1 : 0];
    // Read before the answer is made. If a point is recorded in between, the text is newer than
    // its version and is merely made again next time; read afterwards, the version could mark an
    // old text as current.
    const std::uint64_t version = history_->version(parsed.range);
    std::shared_ptr<const std::string> gzip;
    {
        // Held only to copy the pointer, which keeps the text alive even if another thread
        // replaces the memo. Compressing runs outside the lock, so two requests may both do the
        // work; the last to finish is remembered.
        std::lock_guard lock(mutex_);
        if (memo.gzip && memo.version == version) gzip = memo.gzip;
    }
    if (!gzip) {
        // Remembered, so compressed harder than answers made for one client: at 7 the day of
        // the 30-disk array and 50 containers is 199 KB in 38 ms, at 6 202 KB in 21 ms, at 8
        // 194 KB in 91 ms (bench/history_answer_bench).
        std::string compressed = http::gzip(history_->answer(parsed).json, 7);
        // Made in room for the text's bound (megabytes for the day), which a remembered answer would hold on to.
        compressed.shrink_to_fit();
        gzip = std::make_shared<const std::string>(std::move(compressed));
        std::lock_guard lock(mutex_);
        // Version and text are replaced together under the lock, so a reader cannot pair one with
        // the other's predecessor.
        memo = {version, gzip};
    }
    return http::Answer{.body = *gzip, .content_encoding = "gzip"};
}

// None is required, as parse_history_query takes an empty query. The upper limit of since is the
// constant that since_of checks, so the description and the check agree.
core::JsonArray history_parameters() {
    auto parameter = [](std::string_view name, std::string_view description, core::JsonValue schema) {
        return core::JsonObject{{"name", name}, {"in", "query"}, {"required", false},
                                {"description", description}, {"schema", std::move(schema)}};
    };
    return core::JsonArray{
        parameter("range", "1h: a point every 5 s for the last hour; 24h: a point a minute for the last day",
                  core::JsonObject{{"type", "string"}, {"enum", core::JsonArray{"1h", "24h"}}, {"default", "1h"}}),
        parameter("series", "A series to give, by name, once for each; none gives all",
                  core::JsonObject{{"type", "array"}, {"items", core::JsonObject{{"type", "string"}}}}),
        parameter("since", "Only the points after this time (Unix seconds), as a page that holds the earlier ones asks",
                  core::JsonObject{{"type", "integer"}, {"minimum", 0}, {"maximum", kLatestSince}})};
}

core::JsonValue history_schema() {
    // A function rather than one shared value, because each use gets its own description added.
    auto points = [] {
        return core::JsonObject{{"type", "array"}, {"items", core::JsonObject{{"type", "number"}, {"nullable", true}}}};
    };
    // Works on its own copy of the schema, which must be a JSON object for the description to be
    // added.
    auto property = [](core::JsonValue schema, std::string_view description) {
        schema.as_object()["description"] = description;
        return schema;
    };
    core::JsonObject series_properties{
        {"name", property(core::JsonObject{{"type", "string"}}, "group/figure or group/subject/figure")},
        {"unit", core::JsonObject{{"type", "string"},
                                  {"enum", core::JsonArray{"percent", "bytes", "bytes_per_second", "celsius",
                                                           "per_second", "boolean", "load"}}}},
        {"values", property(points(), "1h: point i at start + i * step_seconds; null: no reading")},
        {"avg", property(points(), "24h: each minute's average of its readings")},
        {"min", property(points(), "24h: each minute's lowest reading; left out when it is avg at every minute "
                                   "(a series read once a minute, or a steady one)")},
        {"max", property(points(), "24h: each minute's highest reading; left out when it is avg at every minute")}};
    // Only name and unit are required: values belongs to the 1h answer and avg to the 24h one,
    // where min and max may be left out.
    core::JsonObject series{{"type", "object"},
                            {"properties", std::move(series_properties)},
                            {"required", core::JsonArray{"name", "unit"}}};
    // Points carry no times of their own; a reader works them out from start and step_seconds.
    // With start 1000 and a step of 5, the point at index 12 is at 1060.
    core::JsonObject properties{
        {"kept_since", property(core::JsonObject{{"type", "integer"}}, "When this history began (Unix seconds)")},
        {"range", core::JsonObject{{"type", "string"}, {"enum", core::JsonArray{"1h", "24h"}}}},
        {"start", property(core::JsonObject{{"type", "integer"}}, "The time of the first point (Unix seconds)")},
        {"step_seconds", core::JsonObject{{"type", "integer"}, {"enum", core::JsonArray{5, 60}}}},
        {"series", core::JsonObject{{"type", "array"}, {"items", std::move(series)}}}};
    return core::JsonObject{{"type", "object"},
                            {"properties", std::move(properties)},
                            {"required", core::JsonArray{"kept_since", "range", "start", "step_seconds", "series"}}};
}

}  // namespace nimbrel::app
