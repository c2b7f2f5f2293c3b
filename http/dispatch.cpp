/*
 * Finds the route for a request target and turns what its handler gives, or throws, into an
 * answer. `make_router` splits the route paths once; `dispatch` compares a request's segments with
 * them and yields either a route with its parameter or a finished answer. Handlers run through
 * `call_handler`, which passes exceptions on as results, then `answer_of` maps a result to a
 * status and body and `encoded_for` fits the body to the client's encoding.
 */
#include "http/dispatch.hpp"

#include "core/http_error.hpp"
#include "core/log.hpp"
#include "http/docs.hpp"
#include "http/gzip.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <array>

namespace nimbrel::http {

namespace {

// "/a/b" gives "a" and "b", "/" gives one empty segment and "/a/" ends with an empty one, so a
// trailing slash makes a different path. The path must begin with "/". `dispatch` splits by the
// same rule, and the two have to agree.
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
    // Moved into place before the loop because each compiled entry keeps a pointer to its route
    // here; adding or reordering routes later would break those pointers.
    router.routes = std::move(routes);
    for (const auto& route : router.routes) {
        Router::CompiledRoute compiled{&route, split_path(route.path), -1};
        for (std::size_t i = 0; i < compiled.segments.size(); ++i) {
            // "/jobs/{id}" becomes the segments "jobs" and "" with param_index 1. There is room
            // for one parameter: with two, the later index would win and the earlier segment would
            // match only an empty one.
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

Dispatch dispatch(const Router& router, std::string_view method, std::string_view target,
                  std::string_view accept_encoding) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return {nullptr, {}, detail_answer(400, "Invalid request target")};
    std::string_view path = url->encoded_path();

    const bool is_get = method == "GET";
    // The description and the docs come before the routes, so a route with one of these paths is
    // never reached.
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
    // Owns the bytes that decoded segments point to, so it must live as long as `segments`.
    std::array<std::string, kMaxSegments> decoded;
    std::size_t count = 0;
    for (std::size_t pos = 1;;) {
        // Stops a ninth segment before it is written past the arrays. A route of more than eight
        // segments could therefore never match.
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
            // A parameter takes one non-empty segment without a slash: for "/jobs/{id}", both
            // "/jobs/" and "/jobs/a%2Fb" fail here.
            if (static_cast<int>(i) == compiled.param_index)
                matches = !segments[i].empty() && segments[i].find('/') == std::string_view::npos;
            else
                matches = segments[i] == compiled.segments[i];
        }
        if (!matches) continue;
        // Tested after the path, so a POST to an unknown path gets 404 and to a known one 405. The
        // first route that matches decides.
        if (!is_get) return {nullptr, {}, detail_answer(405, "Method Not Allowed")};
        // Copied, since the segment may point into `decoded`, which ends with this call.
        std::string param = compiled.param_index >= 0 ? std::string(segments[compiled.param_index]) : std::string();
        return {compiled.route, std::move(param), {}};
    }
    return {nullptr, {}, detail_answer(404, "Not Found")};
}

namespace {

// An HttpError is caught first and keeps its status and detail. Anything else becomes an
// InternalError, whose text `answer_of` logs while the client sees a plain 500.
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

// Cuts at the first "?", so "/a?x=1?y" gives "x=1?y"; "/a" and "/a?" both give an empty query.
std::string_view query_of(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {};
    return target.substr(mark + 1);
}

Withdraw call_handler(const Route& route, const Request& request, const Reply& reply) {
    try {
        return route.handler(request, reply);
    } catch (...) {
        // The caller hears of a throwing handler through the reply, as of any other result, and
        // gets an empty Withdraw.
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
    // By now only InternalError may be left, or std::get throws: a new kind of Result needs its
    // own branch above.
    core::logger().error("Exception in {} for GET {}: {}", route.name, target, std::get<InternalError>(result).what);
    return detail_answer(500, "Internal Server Error");
}

// Runs the handler and its blocking work on the calling thread, so the result is normally there
// when `call_handler` returns. None means that the handler has not replied by then.
std::optional<Answer> answer_in_place(const Route& route, const std::string& param, std::string_view target) {
    struct InPlace final : ReplyTarget {
        std::optional<Result> result;
        void give(Result given) override {
            // The first result stands: a handler that replies and then throws makes `call_handler`
            // reply a second time.
            if (!result) result = std::move(given);
        }
        void give(std::function<Result()> make) override { give(result_of(make)); }
    };
    auto target_of_reply = std::make_shared<InPlace>();
    const RunBlocking run_here = [](std::function<void()> work) { work(); };
    call_handler(route, Request{param, run_here, false, query_of(target)}, Reply(target_of_reply));
    if (!target_of_reply->result) return std::nullopt;
    return answer_of(route, std::move(*target_of_reply->result), target);
}

Answer encoded_for(const Route& route, Answer answer, bool accepts_gzip) {
    if (!route.compress || answer.status != 200) return answer;
    // Set even when the body goes out unchanged, because a cache must keep the two forms apart for
    // other clients.
    answer.varies_with_encoding = true;
    const bool compressed = answer.content_encoding == "gzip";
    // Converts only on a mismatch: a plain body is compressed for a client that takes gzip, a
    // compressed one unpacked for a client that does not.
    if (accepts_gzip && !compressed) {
        answer.body = gzip(answer.body);
        answer.content_encoding = "gzip";
    } else if (!accepts_gzip && compressed) {
        answer.body = gunzip(answer.body);
        answer.content_encoding = {};
    }
    return answer;
}

}  // namespace nimbrel::http
