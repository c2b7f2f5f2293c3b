// Request-target decoding and routing on any target: no crash, and a matched
// parameter is never empty and never holds "/".
#include "app/app_info.hpp"
#include "http/dispatch.hpp"

#include <cstdint>
#include <cstdlib>

using namespace nimbrel::core;
using namespace nimbrel::http;
using namespace nimbrel::app;

namespace {
// Built on the first call and shared by all later inputs, so each input costs only its own
// dispatch. The paths mix fixed ones with ones holding a parameter, which the checks on the result
// tell apart.
const Router& router() {
    static const Router instance = [] {
        std::vector<Route> routes;
        for (std::string_view path : {"/api/disks", "/api/disk/{disk_id}", "/api/share/{share_name}",
                                      "/api/docker/container/{container_name}", "/api/ram"})
            routes.push_back({.path = path,
                              .summary = "s",
                              .tag = "t",
                              .name = "h",
                              .handler = [](const Request&, const Reply& reply) -> Withdraw {
                                  // Replies before it returns, so there is nothing left to
                                  // withdraw and the function returned is empty.
                                  reply(Result("null"));
                                  return {};
                              },
                              .may_be_not_found = true});
        return make_router(std::move(routes), kApiInfo);
    }();
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the method, the rest is the target.
    std::string_view method = !input.empty() && (input[0] & 1) ? "POST" : "GET";
    // "1/api/ram" is POST on "/api/ram", since '1' is 0x31 and odd; '0' in its place makes it GET.
    // Empty input is GET on an empty target.
    std::string_view target = input.empty() ? input : input.substr(1);
    Dispatch d = dispatch(router(), method, target);
    if (d.route) {
        // Only GET may match a route: a POST that does is a failure.
        if (method != "GET") std::abort();
        bool has_param = d.route->path.find('{') != std::string_view::npos;
        if (has_param && (d.param.empty() || d.param.find('/') != std::string::npos)) std::abort();
        // A path without "{" must leave the parameter empty.
        if (!has_param && !d.param.empty()) std::abort();
    } else if (d.answer.status != 200 && d.answer.status != 400 && d.answer.status != 404 && d.answer.status != 405) {
        std::abort();
    }
    return 0;
}
