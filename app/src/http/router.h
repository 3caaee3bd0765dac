#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/cross_origin.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

/// A route's handler: a coroutine on the connection's thread. It reads the request parts it
/// needs with the extractors (extractors.h), sends blocking work to `request.blocking_pool` with
/// `run_blocking`, and answers.
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

/// Whether the framework reads a JSON body (415/413 checked) before the handler runs.
enum class BodyKind { None, Json };

struct Route {
    Method method;
    std::string pattern;
    std::vector<std::string> segments;  // the pattern split at "/"; ":name" captures one
    BodyKind body;
    Handler handler;
};

/// The result of routing a path: the route with its captured segments, or the framework's
/// answer (404, or 405 with "allow").
struct RouteMatch {
    const Route* route = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> params;
    Response rejection;
};

/// Exact, case-sensitive routes on the raw path, one method per path (a GET route answers HEAD
/// too), and the cross-origin layer around them all.
class Router {
  public:
    explicit Router(CrossOriginLayer cross_origin) : cross_origin_(std::move(cross_origin)) {}

    Router& get(std::string_view pattern, Handler handler);
    Router& post(std::string_view pattern, Handler handler);
    /// A POST route whose JSON body the framework reads before the handler runs.
    Router& post_json(std::string_view pattern, Handler handler);

    RouteMatch match(Method method, std::string_view path) const;
    const CrossOriginLayer& cross_origin() const { return cross_origin_; }
    const std::vector<Route>& routes() const { return routes_; }

  private:
    Router& add(Method method, std::string_view pattern, BodyKind body, Handler handler);

    CrossOriginLayer cross_origin_;
    std::vector<Route> routes_;
};

}  // namespace http
