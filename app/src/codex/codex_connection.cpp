// The connection to the agent: connecting with retries to the user's own listener only, and the
// writer and reader tasks.
#include "codex/codex_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "codex/listening_sockets.h"
#include "os/deadline.h"
#include "text.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr const char* kOtherUsersListener = "quien escucha en ese puerto es otro usuario (uid ";
constexpr const char* kListenerUnknown = "no se pudo saber quien escucha en ese puerto (";

/// The WebSocket client's description of a failed attempt.
std::string describe_connect_error(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category() ||
        error.category() == asio::error::get_misc_category() ||
        error.category() == asio::error::get_netdb_category() ||
        error.category() == asio::error::get_addrinfo_category()) {
        return "IO error: " + error.message();
    }
    return "WebSocket protocol error: " + error.message();
}

/// Why one attempt failed: the client's error, or the deadline, which cut the attempt short.
struct AttemptFailure {
    boost::system::error_code error;
    bool cut = false;
};

/// Why the listener on the agent's port must not be spoken to, when it must not: the kernel
/// lists it as another user's, or cannot be asked. Whatever the bridge sends (the user's messages,
/// the working directory) must reach no one else's program.
std::optional<std::string> refused_listener(const CodexSettings& settings) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(settings.host, error);
    if (error) return std::nullopt;  // the attempt itself reports it
    const auto owners = listener_owners(address, settings.port);
    if (!owners) return kListenerUnknown + owners.error().text() + ").";
    for (const uid_t owner : *owners) {
        if (owner != ::geteuid()) return kOtherUsersListener + std::to_string(owner) + ").";
    }
    return std::nullopt;
}

/// Why a connection must not be used: the socket that accepted it is another user's, or the
/// kernel cannot tell whose it is.
std::optional<std::string> refused_peer(const asio::ip::tcp::socket& socket) {
    const auto owner = connection_peer_owner(socket);
    if (!owner) return kListenerUnknown + owner.error().text() + ").";
    if (!*owner) return std::string(kListenerUnknown) + "/proc/net/tcp no lista la conexion).";
    if (**owner != ::geteuid()) return kOtherUsersListener + std::to_string(**owner) + ").";
    return std::nullopt;
}

using WebSocket = CodexConnection::WebSocket;

/// One attempt: TCP connection and the opening handshake, without extra request headers. A peer
/// that accepts but never completes the handshake must not hold the caller past `deadline`, so
/// the attempt is cut there.
asio::awaitable<std::expected<std::shared_ptr<WebSocket>, AttemptFailure>> connect_once(
    const CodexSettings& settings, std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(settings.host, error);
    if (error) co_return std::unexpected(AttemptFailure{error});
    const auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_shared<WebSocket>(asio::ip::tcp::socket(executor));
    Deadline limit(executor, deadline, [&stream] {
        boost::system::error_code ignored;
        stream->next_layer().close(ignored);
    });
    const auto failure = [&](boost::system::error_code cause) {
        return std::unexpected(AttemptFailure{cause, limit.expired()});
    };

    std::tie(error) = co_await stream->next_layer().async_connect(
        {address, settings.port}, asio::as_tuple(asio::use_awaitable));
    if (error || limit.expired()) co_return failure(error);
    stream->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.erase(boost::beast::http::field::user_agent);
    }));
    std::tie(error) = co_await stream->async_handshake(settings.authority(), "/",
                                                       asio::as_tuple(asio::use_awaitable));
    if (error || limit.expired()) co_return failure(error);
    co_return stream;
}

// The write buffer grows to the largest message (up to this), so that a message goes out as one
// frame in one write: a frame written in pieces lets Nagle's algorithm hold its tail back until
// the agent's delayed acknowledgement, some 40 ms later.
constexpr std::size_t kMinWriteBuffer = 4096;
constexpr std::size_t kMaxWriteBuffer = 4 * 1024 * 1024;

/// Holds back partial segments while set, so that messages queued together leave together.
void set_cork(asio::ip::tcp::socket& socket, bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<CodexConnection>, CodexError>> CodexConnection::open(
    const CodexSettings& settings, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto url = settings.url();
    std::optional<CodexError> last_error;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(last_error.value_or(CodexError::could_not_open(url)));
        }
        // Looked at right before each attempt: a listener may come or go between attempts.
        if (auto refusal = refused_listener(settings)) {
            co_return std::unexpected(CodexError::listener_refused(url, *refusal));
        }
        auto stream = co_await connect_once(settings, deadline);
        if (stream) {
            // The port may have changed hands since the look above.
            auto& socket = (*stream)->next_layer();
            if (auto refusal = refused_peer(socket)) {
                boost::system::error_code ignored;
                socket.close(ignored);
                co_return std::unexpected(CodexError::listener_refused(url, *refusal));
            }
            co_return std::make_shared<CodexConnection>(std::move(**stream));
        }
        if (stream.error().cut) co_return std::unexpected(CodexError::could_not_open(url));
        last_error = CodexError::connect_failed(describe_connect_error(stream.error().error));
        pause.expires_at(
            std::min(deadline, std::chrono::steady_clock::now() + settings.connect_retry_delay));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void CodexConnection::run(OutgoingReceiver queue, MessageHandler on_message, EndHandler on_end) {
    // Each task holds the connection from its creation on, wherever its first step runs.
    asio::co_spawn(executor(), write_all(shared_from_this(), std::move(queue)), asio::detached);
    asio::co_spawn(executor(),
                   read_all(shared_from_this(), std::move(on_message), std::move(on_end)),
                   asio::detached);
}

asio::awaitable<void> CodexConnection::write_all(std::shared_ptr<CodexConnection> /*self*/,
                                                 OutgoingReceiver queue) {
    stream_.text(true);
    stream_.auto_fragment(false);  // one text frame per message
    std::size_t buffer_bytes = kMinWriteBuffer;
    stream_.write_buffer_bytes(buffer_bytes);
    bool corked = false;
    while (auto text = co_await queue.next()) {
        if (text->size() > buffer_bytes && buffer_bytes < kMaxWriteBuffer) {
            buffer_bytes = std::min(std::bit_ceil(text->size()), kMaxWriteBuffer);
            stream_.write_buffer_bytes(buffer_bytes);
        }
        // Messages queued behind this one go out with it: each send on loopback also delivers
        // the data to the agent, the largest cost of a message. Whatever is written is flushed
        // as soon as the queue is empty.
        if (!corked && queue.ready()) set_cork(stream_.next_layer(), corked = true);
        auto [error, written] =
            co_await stream_.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        if (corked && !queue.ready()) set_cork(stream_.next_layer(), corked = false);
    }
}

asio::awaitable<void> CodexConnection::read_all(std::shared_ptr<CodexConnection> /*self*/,
                                                MessageHandler on_message, EndHandler on_end) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [error, length] =
            co_await stream_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) break;
        std::string text = boost::beast::buffers_to_string(buffer.data());
        buffer.consume(length);
        if (!stream_.got_text() && !is_valid_utf8(text)) break;
        if (!co_await on_message(std::move(text))) break;
    }
    co_await on_end();
}
