#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "codex/codex_error.h"
#include "codex/codex_shared_state.h"
#include "codex/outgoing_queue.h"

/// One WebSocket connection to the agent. Once opened, a writer task sends what its queue holds
/// and a reader task hands each message on, one at a time; both run on the connection's executor.
class CodexConnection : public std::enable_shared_from_this<CodexConnection> {
  public:
    /// Handles one message of the agent; false ends the connection.
    using MessageHandler = std::function<boost::asio::awaitable<bool>(std::string)>;
    /// Runs once the reader has ended.
    using EndHandler = std::function<boost::asio::awaitable<void>()>;

    /// Connects with retries until `limit`. A listener that is not the user's own is never
    /// connected to (`CodexError::Case::listener_refused`): no retry mends that.
    static boost::asio::awaitable<std::expected<std::shared_ptr<CodexConnection>, CodexError>> open(
        const CodexSettings& settings, std::chrono::milliseconds limit);

    using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    /// An opened connection, handshake done.
    explicit CodexConnection(WebSocket stream) : stream_(std::move(stream)) {}

    boost::asio::any_io_executor executor() { return stream_.get_executor(); }

    /// Starts the writer, draining `queue`, and the reader.
    void run(OutgoingReceiver queue, MessageHandler on_message, EndHandler on_end);

  private:
    // `self` keeps the connection alive for as long as the task's frame lives.
    boost::asio::awaitable<void> write_all(std::shared_ptr<CodexConnection> self,
                                           OutgoingReceiver queue);
    boost::asio::awaitable<void> read_all(std::shared_ptr<CodexConnection> self,
                                          MessageHandler on_message, EndHandler on_end);

    WebSocket stream_;
};
