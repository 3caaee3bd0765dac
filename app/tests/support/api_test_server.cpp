/*
 * Serves a router over loopback for as long as the object lives, on a runtime that the object
 * owns.
 */
#include "api_test_server.h"

#include <boost/asio/detached.hpp>
#include <stdexcept>

#include "app_state.h"
#include "http/router.h"
#include "local_api/router.h"

ApiTestServer::ApiTestServer(std::shared_ptr<const http::Router> router, std::size_t workers,
                             http::ServerLimits limits)
    : runtime_(workers, 4) {
    auto& context = runtime_.next_context();
    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    auto acceptor = http::bind_listener(
        context, {boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(0)});
    if (!acceptor) throw std::runtime_error("bind failed: " + acceptor.error().message());
    // The port has to be read here, because the acceptor is moved into the coroutine's lambda just
    // below.
    port_ = acceptor->local_endpoint().port();
    boost::asio::co_spawn(
        context,
        [this, acceptor = std::move(*acceptor), router = std::move(router),
         limits]() mutable -> boost::asio::awaitable<void> {
            co_await http::serve(acceptor, runtime_, router, limits);
        },
        boost::asio::detached);
}

ApiTestServer::ApiTestServer(const AppState& state) : ApiTestServer(router_with_state(state)) {}

// The serving coroutine reaches `runtime_` through `this`, so the runtime is stopped before any
// member is destroyed.
ApiTestServer::~ApiTestServer() { runtime_.stop(); }
