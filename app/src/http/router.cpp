/*
 * Keeps the route table and finds the route for a method and path. Registration splits each
 * pattern into segments once; matching splits the request path the same way and compares the lists
 * in registration order. The first route whose segments fit settles the result, even when its
 * method does not.
 */
#include "http/router.h"

#include <cstdlib>
#include <string>

#include "diagnostics.h"

namespace http {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    // "*" gives no segments but "/" gives one empty segment, so they never match each other; "/a/"
    // gives "a" and "".
    if (!path.starts_with('/')) return segments;
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool matches(const Route& route, const std::vector<std::string_view>& segments,
             std::vector<std::pair<std::string_view, std::string_view>>& params) {
    if (route.segments.size() != segments.size()) return false;
    // An earlier route may have captured segments before it failed to match.
    params.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& wanted = route.segments[i];
        if (wanted.starts_with(':')) {
            if (segments[i].empty()) return false;
            // The name views the route's string and the value views the request path, so both must
            // outlive the captures.
            params.emplace_back(std::string_view(wanted).substr(1), segments[i]);
        } else if (wanted != segments[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

Router& Router::get(std::string_view pattern, Handler handler) {
    return add(Method::Get, pattern, BodyKind::None, std::move(handler));
}

Router& Router::post(std::string_view pattern, Handler handler) {
    return add(Method::Post, pattern, BodyKind::None, std::move(handler));
}

Router& Router::post_json(std::string_view pattern, Handler handler) {
    return add(Method::Post, pattern, BodyKind::Json, std::move(handler));
}

Router& Router::add(Method method, std::string_view pattern, BodyKind body, Handler handler) {
    for (const auto& route : routes_) {
        // Only identical text counts as a repeat: "/a/:x" and "/a/b" can coexist, and the one
        // added first takes "/a/b".
        if (route.pattern == pattern) {
            // Each path has one method: a second registration is a programming error.
            print_diagnostic("route registered twice: " + std::string(pattern));
            std::abort();
        }
    }
    Route route{method, std::string(pattern), {}, body, std::move(handler)};
    for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
    routes_.push_back(std::move(route));
    return *this;
}

RouteMatch Router::match(Method method, std::string_view path) const {
    RouteMatch result;
    const auto segments = split_path(path);
    for (const auto& route : routes_) {
        if (!matches(route, segments, result.params)) continue;
        if (route.method == method || (route.method == Method::Get && method == Method::Head)) {
            // Points into routes_, so a route added later may invalidate it.
            result.route = &route;
            return result;
        }
        result.params.clear();
        result.rejection = Response::empty(405);
        // Two cases suffice because the public methods register only GET and POST routes.
        result.rejection.headers.emplace_back("allow",
                                              route.method == Method::Get ? "GET,HEAD" : "POST");
        return result;
    }
    result.params.clear();
    result.rejection = Response::empty(404);
    return result;
}

}  // namespace http
