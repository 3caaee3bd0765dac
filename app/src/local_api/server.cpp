/*
 * Runs the local API as one coroutine that binds the port, then serves until an error ends it.
 */
#include "local_api/server.h"

#include "diagnostics.h"
#include "http/server.h"
#include "os/runtime.h"

boost::asio::awaitable<void> serve_local_api(AsyncRuntime& runtime,
                                             std::shared_ptr<const http::Router> router,
                                             std::uint16_t port) {
    // The loopback address keeps the API reachable from this machine only; binding to any address
    // would open it to the network.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    auto acceptor = http::bind_listener(runtime.next_context(), endpoint);
    if (!acceptor) {
        print_diagnostic("failed to bind Nuvelta Helper macOS API: " + acceptor.error().message());
        co_return;
    }
    if (auto error = co_await http::serve(*acceptor, runtime, std::move(router))) {
        print_diagnostic("failed to serve Nuvelta Helper macOS API: " + error.message());
    }
}
