#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

class AsyncRuntime;
namespace http {
class Router;
}

inline constexpr std::uint16_t kLocalApiPort = 5201;

/// The server task: binds 127.0.0.1 on `port` and serves the router until the process ends. A
/// bind or serve failure is printed on standard error and ends the task; nothing else stops.
boost::asio::awaitable<void> serve_local_api(AsyncRuntime& runtime,
                                             std::shared_ptr<const http::Router> router,
                                             std::uint16_t port = kLocalApiPort);
