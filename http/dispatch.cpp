#include "http/dispatch.hpp"

#include "core/http_error.hpp"
#include "core/log.hpp"
#include "http/docs.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <array>

namespace nimbrel::http {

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
    router.openapi_json = core::to_json_text(openapi_description(info, router.routes));
    router.docs_page = docs_page(info.title);
    return router;
}

namespace {

// What a path names: a fixed answer's path, a route's (with its parameter), or nothing.
struct PathMatch {
    enum Kind { none, openapi, docs, a_route } kind = none;
    const Route* route = nullptr;
    std::string param;
};

PathMatch match_path(const Router& router, std::string_view path) {
    if (path == kOpenapiPath) return {PathMatch::openapi};
    if (path.starts_with(kDocsPath) && is_docs_path(path)) return {PathMatch::docs};

    // Segments as views of the path; decoded copies only where a "%" stands.
    // A "/" decoded from %2F stays inside its segment.
    constexpr std::size_t kMaxSegments = 8;
    std::array<std::string_view, kMaxSegments> segments;
    std::array<std::string, kMaxSegments> decoded;
    std::size_t count = 0;
    for (std::size_t pos = 1;;) {
        if (count == kMaxSegments) return {};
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
        std::string param = compiled.param_index >= 0 ? std::string(segments[compiled.param_index]) : std::string();
        return {PathMatch::a_route, compiled.route, std::move(param)};
    }
    return {};
}

}  // namespace

Dispatch dispatch(const Router& router, std::string_view method, std::string_view target) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return {nullptr, {}, detail_answer(400, "Invalid request target")};
    const std::string_view path = url->encoded_path();
    PathMatch match = match_path(router, path);
    if (match.kind == PathMatch::none) return {nullptr, {}, detail_answer(404, "Not Found")};
    if (method != "GET") return {nullptr, {}, detail_answer(405, "Method Not Allowed")};
    switch (match.kind) {
    case PathMatch::openapi: return {nullptr, {}, {200, router.openapi_json}};
    case PathMatch::docs:
        if (path == kDocsPath) return {nullptr, {}, {.body = router.docs_page, .content_type = kDocsContentType}};
        return {nullptr, {}, docs_file_answer(path)};
    default: return {match.route, std::move(match.param), {}};
    }
}

bool serves_path(const Router& router, std::string_view target) {
    auto url = boost::urls::parse_origin_form(target);
    return url && match_path(router, url->encoded_path()).kind != PathMatch::none;
}

namespace {

Result failure_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const core::HttpError& e) {
        return e;
    } catch (const std::exception& e) {
        return InternalError{e.what()};
    } catch (...) {
        return InternalError{"unknown failure"};
    }
}

}  // namespace

std::string_view query_of(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {};
    return target.substr(mark + 1);
}

Withdraw call_handler(const Route& route, const Request& request, const Reply& reply) {
    try {
        return route.handler(request, reply);
    } catch (...) {
        reply(failure_of(std::current_exception()));
        return {};
    }
}

Result result_of(const std::function<Result()>& make) {
    try {
        return make();
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

Answer answer_of(const Route& route, Result result, std::string_view target) {
    if (auto* body = std::get_if<std::string>(&result)) return {.body = std::move(*body), .content_type = route.content_type};
    if (auto* whole = std::get_if<Answer>(&result)) return std::move(*whole);
    if (auto* e = std::get_if<core::HttpError>(&result))
        return detail_answer(static_cast<unsigned>(e->status_code), e->detail);
    core::logger().error("Exception in {} for GET {}: {}", route.name, target, std::get<InternalError>(result).what);
    return detail_answer(500, "Internal Server Error");
}

}  // namespace nimbrel::http
