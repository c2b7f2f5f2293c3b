// Routing and answers without a socket.
#include "app/app_info.hpp"
#include "core/http_error.hpp"
#include "http/dispatch.hpp"
#include "http/gzip.hpp"
#include "http/handler_stage.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/floors.hpp"

namespace {

// The route's answer through the handler stage without a connection: its
// blocking work is done on the calling thread, so a handler that answers at
// all answers before this returns.
std::optional<Answer> answer_in_place(const Route& route, const std::string& param, std::string_view target) {
    // Stands in for the connection: it receives the reply and lets the stage turn the result into
    // an answer.
    struct InPlace final : ReplyTarget {
        HandlerStage stage;
        std::optional<Answer> answer;
        // take() may yield nothing, and then the stored answer is left as it is.
        void give(Result given) override {
            if (auto taken = stage.take(std::move(given))) answer = std::move(taken);
        }
        // The deferred form is evaluated on the spot and then takes the same path as a finished
        // result.
        void give(std::function<Result()> make) override { give(result_of(make)); }
    };
    auto in_place = std::make_shared<InPlace>();
    const RunBlocking run_here = [](std::function<void()> work) { work(); };
    // The stage can answer in two ways: by returning the answer at once, or through the reply,
    // which leaves it in the target. If neither happens the result is empty, and value() in the
    // tests throws.
    if (auto now = in_place->stage.call(route, param, run_here, Coding::identity, target, Reply(in_place))) return now;
    return std::move(in_place->answer);
}

// The handler sends back its own name and the decoded parameter, so a test can see from the body
// which route was taken. Path and name are views and must outlive the route; the callers pass
// literals.
Route echo_route(std::string_view path, std::string_view name) {
    return {.path = path,
            .summary = "A summary",
            .tag = "Tag",
            .name = name,
            .handler = [name](const Request& request, const Reply& reply) -> Withdraw {
                reply(Result(to_json_text(JsonObject{{"handler", name}, {"param", request.param}})));
                return {};
            },
            .may_be_not_found = true,
            .answer_schema = JsonObject{{"type", "object"}}};
}

Router test_router() {
    std::vector<Route> routes{echo_route("/api/disks", "get_disks"), echo_route("/api/disk/{disk_id}", "get_disk"),
                              echo_route("/api/docker/container/{container_name}", "get_docker_container")};
    // Throws an ordinary exception, to be answered with a general 500; the next route throws an
    // HttpError, which carries its own status and text.
    routes.push_back({.path = "/api/fails",
                      .tag = "T",
                      .name = "get_fails",
                      .handler = [](const Request&, const Reply&) -> Withdraw { throw std::invalid_argument("bad host value"); }});
    routes.push_back({.path = "/api/missing",
                      .tag = "T",
                      .name = "get_missing",
                      .handler = [](const Request&, const Reply&) -> Withdraw { throw HttpError(404, "Disk x not found"); },
                      .may_be_not_found = true});
    return make_router(std::move(routes), kApiInfo);
}

}  // namespace

TEST(dispatch, matches_paths_and_decodes_the_parameter) {
    Router router = test_router();
    struct Case {
        const char* target;
        const char* handler;  // nullptr: no route
        const char* param;
        unsigned status;      // when no route
    } cases[] = {
        {"/api/disks", "get_disks", "", 0},
        {"/api/disks?x=1", "get_disks", "", 0},
        {"/api/disk/disk1", "get_disk", "disk1", 0},
        {"/api/disk/my%20disk", "get_disk", "my disk", 0},
        {"/api/disk/%22disk1%22", "get_disk", "\"disk1\"", 0},
        {"/api/disk/caf%C3%A9", "get_disk", "café", 0},
        {"/api/docker/container/web?all=true", "get_docker_container", "web", 0},
        {"/api/disk/a%2Fb", nullptr, "", 404},   // a decoded "/" never stands in a parameter
        {"/api/disk/", nullptr, "", 404},        // the parameter is required
        {"/api/disk/a/b", nullptr, "", 404},
        {"/api/disks/", nullptr, "", 404},       // trailing "/" is another path
        {"/api//disks", nullptr, "", 404},
        {"/API/disks", nullptr, "", 404},
        {"/", nullptr, "", 404},
        {"/nothing", nullptr, "", 404},
        {"/api/disk/%zz", nullptr, "", 400},
        {"http://host/api/disks", nullptr, "", 400},
        {"*", nullptr, "", 400},
    };
    // A well-formed path without a route gives 404. A target that can't be read as a path gives
    // 400: a broken escape such as "%zz", a full URL or "*".
    for (const auto& c : cases) {
        // The result is either a route with its parameter or, when the route is null, an answer
        // that is ready to send.
        Dispatch d = dispatch(router, "GET", c.target);
        if (c.handler) {
            // Must be the stopping kind of check, as the next line dereferences the pointer.
            ASSERT_NE(d.route, nullptr) << c.target;
            EXPECT_EQ(d.route->name, c.handler) << c.target;
            EXPECT_EQ(d.param, c.param) << c.target;
        } else {
            EXPECT_EQ(d.route, nullptr) << c.target;
            EXPECT_EQ(d.answer.status, c.status) << c.target;
            EXPECT_TRUE(d.answer.body.starts_with(R"({"detail":")")) << d.answer.body;
        }
    }
}

TEST(dispatch, other_methods_on_a_route_path_answer_405_with_allow) {
    Router router = test_router();
    // HEAD and OPTIONS are refused like the rest, so GET is the one method a route takes.
    for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"}) {
        Dispatch d = dispatch(router, method, "/api/disk/disk1");
        EXPECT_EQ(d.route, nullptr);
        EXPECT_EQ(d.answer.status, 405u) << method;
        EXPECT_TRUE(d.answer.allow_get);
        EXPECT_EQ(d.answer.body, R"({"detail":"Method Not Allowed"})");
    }
    // The path is looked up before the method is judged: 405 is for paths that exist, and an
    // unknown one stays 404.
    EXPECT_EQ(dispatch(router, "POST", "/nothing").answer.status, 404u);
}

TEST(dispatch, handler_results_become_answers) {
    Router router = test_router();
    // Dereferences the route unchecked, so it is just for targets that match one.
    auto run = [&](const char* target) {
        Dispatch d = dispatch(router, "GET", target);
        return answer_in_place(*d.route, d.param, target).value();
    };
    Answer ok = run("/api/disk/a%20b");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"handler":"get_disk","param":"a b"})");

    LogCapture log;
    Answer not_found = run("/api/missing");
    EXPECT_EQ(not_found.status, 404u);
    EXPECT_EQ(not_found.body, R"({"detail":"Disk x not found"})");
    // An HttpError is an expected outcome and leaves no log line. That also makes the count of
    // exactly one line below belong to the failure alone.
    EXPECT_TRUE(log.lines().empty());

    Answer failed = run("/api/fails?q=1");
    EXPECT_EQ(failed.status, 500u);
    // The exception's text "bad host value" goes to the log, with the route's name and the full
    // target including its query; the client gets a fixed text.
    EXPECT_EQ(failed.body, R"({"detail":"Internal Server Error"})");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" - ERROR - Exception in get_fails for GET /api/fails?q=1: bad host value"),
              std::string::npos)
        << lines[0];
}

TEST(dispatch, serves_the_api_description) {
    Router router = test_router();
    Dispatch d = dispatch(router, "GET", "/openapi.json");
    EXPECT_EQ(d.route, nullptr);
    EXPECT_EQ(d.answer.status, 200u);
    // The description is a text kept in the router and is answered without a route, yet other
    // methods get 405 as on a route's path.
    EXPECT_EQ(d.answer.body, router.openapi_json);
    EXPECT_EQ(dispatch(router, "POST", "/openapi.json").answer.status, 405u);
}

// A handler that replies at once with what `make` gives.
template <typename Make>
Handler replying(Make make) {
    // Takes a copy of make, because the handler is called after this function has returned. make()
    // runs before the reply is called, so an exception from it leaves the handler as any other
    // would; the failing route below depends on that.
    return [make](const Request&, const Reply& reply) -> Withdraw {
        reply(Result(make()));
        return {};
    };
}

TEST(dispatch, a_route_that_makes_its_whole_answer_keeps_its_status_and_headers) {
    // The result here is a whole Answer and not a JSON text, so the stage must keep its 503 and
    // its cache header instead of putting a 200 around the body.
    Route verdict{.path = "/api/verdict", .name = "get_verdict", .handler = replying([] {
                      return Answer{.status = 503, .body = R"({"good":false})", .cache_control = "no-store"};
                  })};
    Answer answer = answer_in_place(verdict, "", "/api/verdict").value();
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, R"({"good":false})");
    EXPECT_EQ(answer.cache_control, "no-store");

    // Its failures are answered as any handler's are.
    Route failing{.path = "/api/verdict", .name = "get_verdict", .handler = replying([]() -> Answer {
                      throw HttpError(404, "Nothing to judge");
                  })};
    EXPECT_EQ(answer_in_place(failing, "", "/api/verdict").value().body, R"({"detail":"Nothing to judge"})");
}


TEST(dispatch, serves_path_looks_the_path_up_whatever_the_method) {
    const Router router = test_router();
    struct Case {
        const char* target;
        bool served;
    };
    // The description and the documentation pages count as served although they are not among the
    // routes. A documentation path with no file behind it does not, and a malformed target gives
    // false rather than an error.
    const Case cases[] = {{"/api/disks", true},           {"/api/disk/disk1?x=1", true}, {"/api/disk/", false},
                          {"/api/disks/", false},         {"/openapi.json", true},       {"/docs", true},
                          {"/docs/swagger-ui.css", true}, {"/docs/other", false},        {"/nothing", false},
                          {"not a target", false}};
    for (const auto& c : cases) EXPECT_EQ(serves_path(router, c.target), c.served) << c.target;
}
