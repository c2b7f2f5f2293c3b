#include "http/dispatch.hpp"

#include "core/http_error.hpp"
#include "core/log.hpp"
#include "http/docs.hpp"
#include "http/gzip.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <array>

namespace {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t pos = 1;  // past the leading "/"
    for (;;) {
        auto slash = path.find('/', pos);
        segments.emplace_back(path.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return segments;
}

}  // namespace

Router make_router(std::vector<Route> routes, const ApiInfo& info) {
    Router router;
    router.routes = std::move(routes);
    for (const auto& route : router.routes) {
        Router::CompiledRoute compiled{&route, split_path(route.path), -1};
        for (std::size_t i = 0; i < compiled.segments.size(); ++i) {
            if (compiled.segments[i].starts_with('{')) {
                compiled.param_index = static_cast<int>(i);
                compiled.segments[i].clear();
            }
        }
        router.compiled.push_back(std::move(compiled));
    }
    router.openapi_json = to_json_text(openapi_description(info, router.routes));
    router.docs_page = docs_page(info.title);
    return router;
}

Dispatch dispatch(const Router& router, std::string_view method, std::string_view target,
                  std::string_view accept_encoding) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return {nullptr, {}, detail_answer(400, "Invalid request target")};
    std::string_view path = url->encoded_path();

    const bool is_get = method == "GET";
    if (path == kOpenapiPath) {
        if (!is_get) return {nullptr, {}, detail_answer(405, "Method Not Allowed")};
        return {nullptr, {}, {200, router.openapi_json}};
    }
    if (path.starts_with(kDocsPath) && is_docs_path(path)) {
        if (!is_get) return {nullptr, {}, detail_answer(405, "Method Not Allowed")};
        if (path == kDocsPath) return {nullptr, {}, {.body = router.docs_page, .content_type = kDocsContentType}};
        return {nullptr, {}, docs_file_answer(path, accept_encoding)};
    }

    // Segments as views of the path; decoded copies only where a "%" stands.
    // A "/" decoded from %2F stays inside its segment.
    constexpr std::size_t kMaxSegments = 8;
    std::array<std::string_view, kMaxSegments> segments;
    std::array<std::string, kMaxSegments> decoded;
    std::size_t count = 0;
    for (std::size_t pos = 1;;) {
        if (count == kMaxSegments) return {nullptr, {}, detail_answer(404, "Not Found")};
        auto slash = path.find('/', pos);
        std::string_view segment = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
        if (segment.find('%') != std::string_view::npos) {
            decoded[count] = boost::urls::pct_string_view(segment).decode();
            segment = decoded[count];
        }
        segments[count++] = segment;
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }

    for (const auto& compiled : router.compiled) {
        if (compiled.segments.size() != count) continue;
        bool matches = true;
        for (std::size_t i = 0; i < count && matches; ++i) {
            if (static_cast<int>(i) == compiled.param_index)
                matches = !segments[i].empty() && segments[i].find('/') == std::string_view::npos;
            else
                matches = segments[i] == compiled.segments[i];
        }
        if (!matches) continue;
        if (!is_get) return {nullptr, {}, detail_answer(405, "Method Not Allowed")};
        std::string param = compiled.param_index >= 0 ? std::string(segments[compiled.param_index]) : std::string();
        return {compiled.route, std::move(param), {}};
    }
    return {nullptr, {}, detail_answer(404, "Not Found")};
}

namespace {

// The body of a route's answer: its JSON text, or for a route of another type
// its text (or its string value) as it is.
std::string body_of(const Route& route, HandlerAnswer answer) {
    if (auto* text = std::get_if<JsonText>(&answer)) return std::move(text->text);
    const JsonValue& value = std::holds_alternative<SharedValue>(answer) ? *std::get<SharedValue>(answer)
                                                                          : std::get<JsonValue>(answer);
    if (route.content_type == kJsonContentType) return to_json_text(value);
    return std::string(value.as_string());
}

// `make` gives the answer; its failures become answers as call_handler says.
template <typename MakeAnswer>
Answer answer_or_failure(const Route& route, std::string_view target, MakeAnswer make) {
    try {
        return make();
    } catch (const HttpError& e) {
        return detail_answer(static_cast<unsigned>(e.status_code), e.detail);
    } catch (const std::exception& e) {
        logger().error("Exception in {} for GET {}: {}", route.name, target, e.what());
    } catch (...) {
        logger().error("Exception in {} for GET {}: unknown failure", route.name, target);
    }
    return detail_answer(500, "Internal Server Error");
}

// The 200 answer of a route with this body.
Answer ok(const Route& route, std::string body) {
    return {.body = std::move(body), .content_type = route.content_type};
}

}  // namespace

Answer call_handler(const Route& route, const std::string& param, std::string_view target) {
    if (route.make_answer) return answer_or_failure(route, target, [&] { return route.make_answer(param); });
    return answer_or_failure(route, target, [&] { return ok(route, body_of(route, route.handler(param))); });
}

std::optional<Answer> call_answer_at_once(const Route& route, const std::string& param, std::string_view target) {
    if (!route.answer_at_once) return std::nullopt;
    bool given = true;
    Answer answer = answer_or_failure(route, target, [&] {
        std::optional<HandlerAnswer> at_once = route.answer_at_once(param);
        if (!at_once) {
            given = false;
            return Answer{};
        }
        return ok(route, body_of(route, std::move(*at_once)));
    });
    if (!given) return std::nullopt;
    return answer;
}

Answer answer_of_outcome(const Route& route, const Outcome& outcome, std::string_view target) {
    return answer_or_failure(route, target, [&] { return ok(route, body_of(route, outcome())); });
}

Answer encoded_for(const Route& route, Answer answer, bool accepts_gzip) {
    if (!route.compress || answer.status != 200) return answer;
    answer.varies_with_encoding = true;
    const bool compressed = answer.content_encoding == "gzip";
    if (accepts_gzip && !compressed) {
        answer.body = gzip(answer.body);
        answer.content_encoding = "gzip";
    } else if (!accepts_gzip && compressed) {
        answer.body = gunzip(answer.body);
        answer.content_encoding = {};
    }
    return answer;
}
