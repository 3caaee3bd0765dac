#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

class AsyncRuntime;

namespace http {

class Router;

/// The listen backlog of the server's socket.
inline constexpr int kListenBacklog = 128;

/// How long a client may take to send a request head, counted from the moment the server waits
/// for one (a new connection, or a keep-alive connection after its last answer), and to send a
/// body once its head is read. Long enough for a browser's idle connection between two uses.
inline constexpr std::chrono::steady_clock::duration kClientDeadline = std::chrono::seconds(30);

/// Descriptors the server never takes for connections: the store, capture children, the agent's
/// connection, files being answered and the desktop session need them.
inline constexpr std::size_t kReservedDescriptors = 256;

/// The limits of one server; tests shorten them.
struct ServerLimits {
    std::chrono::steady_clock::duration client_deadline = kClientDeadline;
    /// At most this many connections at once (0: the descriptor limit less the reserved ones);
    /// a connection beyond it is closed as soon as it is accepted.
    std::size_t max_connections = 0;
};

/// Raises the soft limit on open descriptors to the hard one; returns the soft limit in force.
std::size_t raise_descriptor_limit();

/// Opens, binds (with address reuse) and listens; port 0 picks a free one.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint);

/// The accept loop: serves HTTP/1.1 (and 1.0) with persistent connections, each connection on its
/// own task on the next worker thread of `runtime`, where it stays. Raises the descriptor limit
/// first. Returns only when accepting fails for good, with that error.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                                        AsyncRuntime& runtime,
                                                        std::shared_ptr<const Router> router,
                                                        ServerLimits limits = {});

}  // namespace http
