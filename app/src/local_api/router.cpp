/*
 * Builds the table that connects paths to handlers. A handler is a plain function of the shared
 * state and the request; a closure with its own copy of the state adapts it to the router's
 * one-argument form. Except for the health check, routes pass a gate that holds a request back
 * until the stored lists are in memory. That wait is a coroutine timer, so it does not occupy a
 * thread.
 */
#include "local_api/router.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "diagnostics.h"
#include "local_api/allowed_origins.h"
#include "local_api/codex_routes.h"
#include "local_api/health.h"
#include "local_api/inbox_routes.h"
#include "local_api/pairing_routes.h"
#include "local_api/recording_routes.h"

namespace {

// Matches the two methods the table below registers; a route with another method needs it listed
// here before browsers will call it across origins.
constexpr std::string_view kAllowMethods = "GET,POST";
constexpr std::string_view kAllowHeaders =
    "content-type,origin,authorization,x-nuvelta-helper-token,x-nuvelta-helper-session";
// An answer may differ with these request headers, so a cache must not reuse it for other values
// of them.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

/// A route handler over the shared state.
using StateHandler = boost::asio::awaitable<http::Response> (*)(const AppState&,
                                                                const http::Request&);

http::Handler with_state(const AppState& state, StateHandler handler) {
    // The handler receives a reference to the closure's copy of the state, so the closure has to
    // outlive the coroutine it returns.
    return [state, handler](const http::Request& request) { return handler(state, request); };
}

constexpr auto kLoadPoll = std::chrono::milliseconds(50);

/// `handler` once the stored lists are loaded: the answer is never one of a store that is not
/// in memory yet.
boost::asio::awaitable<http::Response> once_loaded(AppState state, StateHandler handler,
                                                   http::Request request) {
    // State and request were taken by value, so this frame owns them across the waits. The handler
    // gets references into the frame, which is why it is awaited below instead of being returned.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!state.load->loaded()) {
        timer.expires_after(kLoadPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await handler(state, request);
}

/// A route over the stored lists.
http::Handler with_loaded_state(const AppState& state, StateHandler handler) {
    return [state, handler](const http::Request& request) {
        // Once the lists are loaded, the request goes straight through, without the copy that
        // waiting needs.
        if (state.load->loaded()) return handler(state, request);
        return once_loaded(state, handler, request);
    };
}

}  // namespace

std::shared_ptr<const http::Router> router_with_state(AppState state) {
    auto origins = allowed_origin_header_values();
    if (!origins) {
        print_diagnostic(origins.error().text());
        std::abort();
    }
    // Filled through a non-const pointer and returned as pointer to const, so the table is fixed
    // once callers have it.
    auto router = std::make_shared<http::Router>(http::CrossOriginLayer({
        std::move(*origins),
        std::string(kAllowMethods),
        std::string(kAllowHeaders),
        std::string(kVary),
    }));
    // The route table, in order; each group of routes adds its lines here.
    router->get("/health", with_state(state, health));
    // `/health` above uses `with_state`, so it answers even while the lists are loading; the
    // routes from here on wait for them.
    router->post_json("/pair/request", with_loaded_state(state, pair_request));
    router->get("/pair/request/:request_id", with_loaded_state(state, pair_request_status));
    router->get("/codex/status", with_loaded_state(state, codex_status));
    router->post_json("/codex/login/start", with_loaded_state(state, codex_login_start));
    router->get("/codex/login/events", with_loaded_state(state, codex_login_events));
    router->post_json("/codex/login/cancel", with_loaded_state(state, codex_login_cancel));
    router->post("/codex/logout", with_loaded_state(state, codex_logout));
    router->post_json("/codex/chat", with_loaded_state(state, codex_chat));
    router->get("/recordings/current", with_loaded_state(state, current_recording));
    router->get("/recordings/pending", with_loaded_state(state, list_pending));
    router->post_json("/recordings/start", with_loaded_state(state, start_recording));
    router->post("/recordings/stop", with_loaded_state(state, stop_recording));
    router->post("/recordings/:recording_id/claim", with_loaded_state(state, claim_recording));
    router->post("/recordings/:recording_id/mark-uploaded",
                 with_loaded_state(state, mark_uploaded));
    router->post("/recordings/:recording_id/mark-processed",
                 with_loaded_state(state, mark_processed));
    router->post("/recordings/:recording_id/discard", with_loaded_state(state, discard_recording));
    router->get("/recordings/:recording_id/audio", with_loaded_state(state, get_recording_audio));
    return router;
}
