/*
 * Adds cross-origin headers to answers, either to a fresh reply for an OPTIONS request or to a
 * response built elsewhere. Both paths share one origin check, which echoes the request's Origin
 * only when it is listed.
 */
#include "http/cross_origin.h"

#include <algorithm>

namespace http {

void CrossOriginLayer::add_allow_origin(const Request& request, Response& response) const {
    const auto origin = request.header("origin");
    if (!origin) return;
    const auto& allowed = settings_.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) {
        response.headers.emplace_back("access-control-allow-origin", std::string(*origin));
    }
}

Response CrossOriginLayer::preflight(const Request& request) const {
    // An unlisted Origin still gets 200 and the allow-lists; only the allow-origin header is left
    // out.
    Response response = Response::empty(200);
    add_allow_origin(request, response);
    response.headers.emplace_back("vary", settings_.vary);
    response.headers.emplace_back("access-control-allow-methods", settings_.allow_methods);
    response.headers.emplace_back("access-control-allow-headers", settings_.allow_headers);
    return response;
}

// Headers are appended, not replaced, so a second call would send them twice.
void CrossOriginLayer::apply(const Request& request, Response& response) const {
    add_allow_origin(request, response);
    response.headers.emplace_back("vary", settings_.vary);
}

}  // namespace http
