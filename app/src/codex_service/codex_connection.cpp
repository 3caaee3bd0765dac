// The connection to the agent: bring-up, connecting with retries, the writer and reader tasks,
// and the JSON-RPC requests and notifications.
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

#include "codex_service/codex_service.h"
#include "codex_service/codex_socket.h"
#include "codex_service/listening_sockets.h"
#include "text.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Json = nlohmann::json;

namespace {

constexpr const char* kCouldNotOpen = "No se pudo abrir ";
constexpr const char* kOtherUsersListener = "quien escucha en ese puerto es otro usuario (uid ";
constexpr const char* kListenerUnknown = "no se pudo saber quien escucha en ese puerto (";
constexpr const char* kNotConnected = "Codex no esta conectado en esta companion.";
constexpr const char* kDisconnectedBeforeReply = "Codex se desconecto antes de responder.";
constexpr const char* kDisconnectedBeforeTurn = "Codex se desconecto antes de completar el turno.";

using VoidOutcome = std::expected<void, std::string>;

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
    if (!owners) return kListenerUnknown + owners.error() + ").";
    for (const uid_t owner : *owners) {
        if (owner != ::geteuid()) return kOtherUsersListener + std::to_string(owner) + ").";
    }
    return std::nullopt;
}

/// Why a connection must not be used: the socket that accepted it is another user's, or the
/// kernel cannot tell whose it is.
std::optional<std::string> refused_peer(const asio::ip::tcp::socket& socket) {
    const auto owner = connection_peer_owner(socket);
    if (!owner) return kListenerUnknown + owner.error() + ").";
    if (!*owner) return std::string(kListenerUnknown) + "/proc/net/tcp no lista la conexion).";
    if (**owner != ::geteuid()) return kOtherUsersListener + std::to_string(**owner) + ").";
    return std::nullopt;
}

/// One attempt: TCP connection and the opening handshake, without extra request headers. A peer
/// that accepts but never completes the handshake must not hold the caller past `deadline`, so
/// the attempt is cut there.
asio::awaitable<std::expected<std::shared_ptr<CodexSocket>, AttemptFailure>> connect_once(
    const CodexSettings& settings, std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(settings.host, error);
    if (error) co_return std::unexpected(AttemptFailure{error});
    const auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<CodexSocket>(asio::ip::tcp::socket(executor));
    // The timer's handler runs on this coroutine's own thread; `progress` tells it whether the
    // attempt is still under way (it may run after this frame is gone).
    struct Progress {
        bool done = false;
        bool cut = false;
    };
    auto progress = std::make_shared<Progress>();
    asio::steady_timer limit(executor, deadline);
    limit.async_wait([progress, weak = std::weak_ptr(socket)](boost::system::error_code failed) {
        if (failed || progress->done) return;
        progress->cut = true;
        if (auto open = weak.lock()) {
            boost::system::error_code ignored;
            open->stream.next_layer().close(ignored);
        }
    });
    const auto failure = [&](boost::system::error_code cause) {
        progress->done = true;
        limit.cancel();
        return std::unexpected(AttemptFailure{cause, progress->cut});
    };

    std::tie(error) = co_await socket->stream.next_layer().async_connect(
        {address, settings.port}, asio::as_tuple(asio::use_awaitable));
    if (error || progress->cut) co_return failure(error);
    socket->stream.set_option(
        websocket::stream_base::decorator([](websocket::request_type& request) {
            request.erase(boost::beast::http::field::user_agent);
        }));
    std::tie(error) = co_await socket->stream.async_handshake(settings.authority(), "/",
                                                              asio::as_tuple(asio::use_awaitable));
    if (error || progress->cut) co_return failure(error);
    progress->done = true;
    limit.cancel();
    co_return socket;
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

asio::awaitable<void> codex_socket_writer(std::shared_ptr<CodexSocket> socket,
                                          OutgoingReceiver queue) {
    auto& stream = socket->stream;
    stream.text(true);
    stream.auto_fragment(false);  // one text frame per message
    std::size_t buffer_bytes = kMinWriteBuffer;
    stream.write_buffer_bytes(buffer_bytes);
    bool corked = false;
    while (auto text = co_await queue.next()) {
        if (text->size() > buffer_bytes && buffer_bytes < kMaxWriteBuffer) {
            buffer_bytes = std::min(std::bit_ceil(text->size()), kMaxWriteBuffer);
            stream.write_buffer_bytes(buffer_bytes);
        }
        // Messages queued behind this one go out with it: each send on loopback also delivers
        // the data to the agent, the largest cost of a message. Whatever is written is flushed
        // as soon as the queue is empty.
        if (!corked && queue.ready()) set_cork(stream.next_layer(), corked = true);
        auto [error, written] =
            co_await stream.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        if (corked && !queue.ready()) set_cork(stream.next_layer(), corked = false);
    }
}

asio::awaitable<void> codex_socket_reader(std::shared_ptr<CodexSocket> socket, CodexService service,
                                          std::uint64_t connection_id) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [error, length] =
            co_await socket->stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) break;
        std::string text = boost::beast::buffers_to_string(buffer.data());
        buffer.consume(length);
        if (!socket->stream.got_text() && !is_valid_utf8(text)) break;
        if (!co_await service.handle_message(std::move(text))) break;
    }
    co_await service.handle_disconnect(connection_id);
}

// Messages built outside the coroutines: g++ 12 cannot compile braced JSON with string literals
// inside one.
Json request_message(std::uint64_t id, const std::string& method, Json params) {
    return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json notification_message(const std::string& method, Json params) {
    return {{"method", method}, {"params", std::move(params)}};
}

Json initialize_params() {
    return {{"capabilities", Json::object()},
            {"clientInfo", {{"name", "nuvelta"}, {"title", "Nuvelta"}, {"version", "0.1.0"}}}};
}

}  // namespace

std::string to_compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

/// The leader of a bring-up: hands its outcome to every caller that joined it, and, if it is
/// dropped before it has one, closes their channels so that none of them waits on.
class BringUpLead {
  public:
    explicit BringUpLead(CodexSharedState::BringUp& share) : share_(share) {}
    BringUpLead(const BringUpLead&) = delete;
    BringUpLead& operator=(const BringUpLead&) = delete;
    ~BringUpLead() { take_waiters(); }

    void finish(const VoidOutcome& outcome) {
        for (auto& waiter : take_waiters()) waiter.send(outcome);
    }

  private:
    std::vector<OneShotSender<VoidOutcome>> take_waiters() {
        std::lock_guard lock(share_.mutex);
        share_.running = false;
        return std::exchange(share_.waiters, {});
    }

    CodexSharedState::BringUp& share_;
};

}  // namespace

asio::awaitable<VoidOutcome> CodexService::ensure_ready() const {
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.outgoing && shared_->state.initialized) co_return VoidOutcome{};
    }
    auto& share = shared_->bring_up;
    std::optional<OneShotReceiver<VoidOutcome>> joined;
    {
        std::lock_guard lock(share.mutex);
        if (share.running) {
            auto [sender, receiver] = make_one_shot<VoidOutcome>();
            share.waiters.push_back(std::move(sender));
            joined.emplace(std::move(receiver));
        } else {
            share.running = true;
        }
    }
    if (joined) {
        // The leader's bring-up is bounded by its own limits; this one only guards against a
        // leader that never finishes.
        const auto& limits = settings();
        auto outcome = co_await joined->receive(limits.probe_limit + limits.start_connect_limit +
                                                2 * limits.request_limit);
        if (outcome) co_return std::move(*outcome);
        co_return std::unexpected(kNotConnected);
    }
    BringUpLead lead(share);
    auto outcome = co_await bring_up();
    lead.finish(outcome);
    co_return outcome;
}

asio::awaitable<VoidOutcome> CodexService::bring_up() const {
    bool attached = false;
    {
        auto guard = co_await shared_->lock.lock();
        attached = shared_->state.outgoing.has_value();
    }
    if (!attached) {
        // Another user's program on the port fails the bring-up: an agent started now could not
        // take the port.
        auto existing = co_await try_connect_existing_socket();
        if (!existing) co_return std::unexpected(existing.error());
        attached = *existing;
    }
    if (!attached) {
        auto command = co_await cached_command();
        if (!command) command = resolve_codex_command();
        if (!command) co_return std::unexpected(kNoCodexFound);
        co_await store_command(*command);
        if (auto started = co_await start_process_if_needed(*command); !started) {
            co_return std::unexpected(started.error());
        }
        auto socket = co_await connect_socket(settings().start_connect_limit);
        if (!socket) co_return std::unexpected(socket.error().message);
        co_await attach_connection(std::move(*socket));
    }

    std::uint64_t connection_id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.initialized) co_return VoidOutcome{};
        if (shared_->state.outgoing) connection_id = shared_->state.outgoing->connection_id;
    }
    if (auto reply = co_await rpc("initialize", initialize_params()); !reply) {
        co_return std::unexpected(reply.error());
    }
    if (auto sent = co_await send_notification("initialized", Json::object()); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto guard = co_await shared_->lock.lock();
    auto& state = shared_->state;
    if (state.outgoing && state.outgoing->connection_id == connection_id) state.initialized = true;
    co_return VoidOutcome{};
}

asio::awaitable<std::expected<bool, std::string>> CodexService::try_connect_existing_socket()
    const {
    auto socket = co_await connect_socket(settings().probe_limit);
    if (!socket && socket.error().refused) co_return std::unexpected(socket.error().message);
    if (!socket) co_return false;
    co_await attach_connection(std::move(*socket));
    co_return true;
}

asio::awaitable<std::expected<std::shared_ptr<CodexSocket>, CodexConnectFailure>>
CodexService::connect_socket(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string could_not_open = kCouldNotOpen + settings().url();
    std::optional<std::string> last_error;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(CodexConnectFailure{last_error.value_or(could_not_open)});
        }
        // Looked at right before each attempt: a listener may come or go between attempts.
        if (auto refusal = refused_listener(settings())) {
            co_return std::unexpected(CodexConnectFailure{could_not_open + ": " + *refusal, true});
        }
        auto socket = co_await connect_once(settings(), deadline);
        if (socket) {
            // The port may have changed hands since the look above.
            if (auto refusal = refused_peer((*socket)->stream.next_layer())) {
                boost::system::error_code ignored;
                (*socket)->stream.next_layer().close(ignored);
                co_return std::unexpected(
                    CodexConnectFailure{could_not_open + ": " + *refusal, true});
            }
            co_return std::move(*socket);
        }
        if (socket.error().cut) co_return std::unexpected(CodexConnectFailure{could_not_open});
        last_error = describe_connect_error(socket.error().error);
        pause.expires_at(
            std::min(deadline, std::chrono::steady_clock::now() + settings().connect_retry_delay));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> CodexService::attach_connection(std::shared_ptr<CodexSocket> socket) const {
    auto executor = socket->stream.get_executor();
    auto [sender, receiver] = make_outgoing_queue();
    std::uint64_t connection_id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        connection_id = state.next_connection_id++;
        state.outgoing = CodexOutgoing{std::move(sender), connection_id, executor};
        state.initialized = false;
    }
    asio::co_spawn(executor, codex_socket_writer(socket, std::move(receiver)), asio::detached);
    asio::co_spawn(executor, codex_socket_reader(std::move(socket), *this, connection_id),
                   asio::detached);
}

asio::awaitable<void> CodexService::handle_disconnect(std::uint64_t connection_id) const {
    std::unordered_map<std::uint64_t, PendingRequest> pending;
    std::unordered_map<std::string, ChatTurnWaiter> waiters;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        if (!state.outgoing || state.outgoing->connection_id != connection_id) co_return;
        state.outgoing.reset();
        state.initialized = false;
        pending = std::exchange(state.pending_requests, {});
        waiters = std::exchange(state.chat_waiters, {});
    }
    for (auto& [id, request] : pending)
        request.reply.send(std::unexpected(kDisconnectedBeforeReply));
    for (auto& [id, waiter] : waiters) waiter.reply.send(std::unexpected(kDisconnectedBeforeTurn));
}

asio::awaitable<RpcOutcome> CodexService::rpc(std::string method, Json params) const {
    co_return co_await rpc_with(std::move(method), std::move(params), nullptr);
}

asio::awaitable<RpcOutcome> CodexService::rpc_with(
    std::string method, Json params,
    std::function<void(CodexRuntimeState&, const Json&)> on_result) const {
    auto [reply, answer] = make_one_shot<RpcOutcome>();
    std::optional<OutgoingSender> sender;
    std::uint64_t id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        if (!state.outgoing) co_return std::unexpected(kNotConnected);
        sender = state.outgoing->sender;
        id = state.next_request_id++;
        state.pending_requests.insert_or_assign(
            id, PendingRequest{std::move(reply), std::move(on_result)});
    }
    const bool queued = sender->send(request_message(id, method, std::move(params)));
    sender.reset();
    if (!queued) {
        auto guard = co_await shared_->lock.lock();
        shared_->state.pending_requests.erase(id);
        co_return std::unexpected("No se pudo enviar " + method + " a Codex.");
    }

    auto outcome = co_await answer.receive(settings().request_limit);
    if (outcome) co_return std::move(*outcome);
    if (outcome.error() == OneShotFailure::closed) {
        co_return std::unexpected("Codex cerro " + method + " antes de responder.");
    }
    {
        auto guard = co_await shared_->lock.lock();
        shared_->state.pending_requests.erase(id);
    }
    co_return std::unexpected("Timeout esperando " + method);
}

asio::awaitable<VoidOutcome> CodexService::send_notification(std::string method,
                                                             Json params) const {
    std::optional<OutgoingSender> sender;
    {
        auto guard = co_await shared_->lock.lock();
        if (!shared_->state.outgoing) co_return std::unexpected(kNotConnected);
        sender = shared_->state.outgoing->sender;
    }
    if (!sender->send(notification_message(method, std::move(params)))) {
        co_return std::unexpected("No se pudo enviar la notificacion " + method + " a Codex.");
    }
    co_return VoidOutcome{};
}
