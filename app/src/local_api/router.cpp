#include "local_api/router.h"

#include <cstdlib>

#include "diagnostics.h"
#include "local_api/allowed_origins.h"
#include "local_api/codex_routes.h"
#include "local_api/health.h"
#include "local_api/inbox_routes.h"
#include "local_api/pairing_routes.h"
#include "local_api/recording_routes.h"

namespace {

constexpr std::string_view kAllowMethods = "GET,POST";
constexpr std::string_view kAllowHeaders =
    "content-type,origin,authorization,x-nuvelta-helper-token,x-nuvelta-helper-session";
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

/// A route handler over the shared state.
using StateHandler = boost::asio::awaitable<http::Response> (*)(const AppState&,
                                                                const http::Request&);

http::Handler with_state(const AppState& state, StateHandler handler) {
    return [state, handler](const http::Request& request) { return handler(state, request); };
}

}  // namespace

std::shared_ptr<const http::Router> router_with_state(AppState state) {
    auto origins = allowed_origin_header_values();
    if (!origins) {
        print_diagnostic(origins.error());
        std::abort();
    }
    auto router = std::make_shared<http::Router>(http::CrossOriginLayer({
        std::move(*origins),
        std::string(kAllowMethods),
        std::string(kAllowHeaders),
        std::string(kVary),
    }));
    // The route table, in order; each group of routes adds its lines here.
    router->get("/health", with_state(state, health));
    router->post_json("/pair/request", with_state(state, pair_request));
    router->get("/pair/request/:request_id", with_state(state, pair_request_status));
    router->get("/codex/status", with_state(state, codex_status));
    router->post_json("/codex/login/start", with_state(state, codex_login_start));
    router->get("/codex/login/events", with_state(state, codex_login_events));
    router->post_json("/codex/login/cancel", with_state(state, codex_login_cancel));
    router->post("/codex/logout", with_state(state, codex_logout));
    router->post_json("/codex/chat", with_state(state, codex_chat));
    router->get("/recordings/current", with_state(state, current_recording));
    router->get("/recordings/pending", with_state(state, list_pending));
    router->post_json("/recordings/start", with_state(state, start_recording));
    router->post("/recordings/stop", with_state(state, stop_recording));
    router->post("/recordings/:recording_id/claim", with_state(state, claim_recording));
    router->post("/recordings/:recording_id/mark-uploaded", with_state(state, mark_uploaded));
    router->post("/recordings/:recording_id/mark-processed", with_state(state, mark_processed));
    router->post("/recordings/:recording_id/discard", with_state(state, discard_recording));
    router->get("/recordings/:recording_id/audio", with_state(state, get_recording_audio));
    return router;
}
