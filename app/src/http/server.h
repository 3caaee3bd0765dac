#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>

class AsyncRuntime;

namespace http {

class Router;

/// The listen backlog of the server's socket.
inline constexpr int kListenBacklog = 128;

/// Opens, binds (with address reuse) and listens; port 0 picks a free one.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint);

/// The accept loop: serves HTTP/1.1 (and 1.0) with persistent connections, each connection on its
/// own task on the next worker thread of `runtime`, where it stays. Returns only when accepting
/// fails for good, with that error.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                                        AsyncRuntime& runtime,
                                                        std::shared_ptr<const Router> router);

}  // namespace http
