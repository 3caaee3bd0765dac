// The connection to the agent: bring-up, connecting with retries, the writer and reader tasks,
// and the JSON-RPC requests and notifications.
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
#include "http/text_codec.h"
#include "pairing.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Json = nlohmann::json;

namespace {

constexpr const char* kCouldNotOpen = "No se pudo abrir ";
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

/// One attempt: TCP connection and the opening handshake, without extra request headers.
asio::awaitable<std::expected<std::shared_ptr<CodexSocket>, boost::system::error_code>>
connect_once(const CodexSettings& settings) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(settings.host, error);
    if (error) co_return std::unexpected(error);
    asio::ip::tcp::socket tcp(co_await asio::this_coro::executor);
    std::tie(error) = co_await tcp.async_connect({address, settings.port},
                                                 asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error);
    auto socket = std::make_shared<CodexSocket>(std::move(tcp));
    socket->stream.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(boost::beast::http::field::user_agent); }));
    std::tie(error) = co_await socket->stream.async_handshake(
        settings.authority(), "/", asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error);
    co_return socket;
}

asio::awaitable<void> codex_socket_writer(std::shared_ptr<CodexSocket> socket,
                                          OutgoingReceiver queue) {
    socket->stream.text(true);
    while (auto message = co_await queue.next()) {
        const std::string text = to_compact_json(*message);
        auto [error, written] = co_await socket->stream.async_write(
            asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (error) break;
    }
}

asio::awaitable<void> codex_socket_reader(std::shared_ptr<CodexSocket> socket,
                                          CodexService service, std::uint64_t connection_id) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [error, length] =
            co_await socket->stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) break;
        std::string text = boost::beast::buffers_to_string(buffer.data());
        buffer.consume(length);
        if (!socket->stream.got_text() && !http::is_valid_utf8(text)) break;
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

asio::awaitable<VoidOutcome> CodexService::ensure_ready() const {
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.outgoing && shared_->state.initialized) co_return VoidOutcome{};
    }
    auto bring_up_guard = co_await shared_->bring_up.lock();
    co_return co_await bring_up();
}

asio::awaitable<VoidOutcome> CodexService::bring_up() const {
    bool attached = false;
    {
        auto guard = co_await shared_->lock.lock();
        attached = shared_->state.outgoing.has_value();
    }
    if (!attached && !co_await try_connect_existing_socket()) {
        auto command = co_await cached_command();
        if (!command) command = resolve_codex_command();
        if (!command) co_return std::unexpected(kNoCodexFound);
        co_await store_command(*command);
        if (auto started = co_await start_process_if_needed(*command); !started) {
            co_return std::unexpected(started.error());
        }
        auto socket = co_await connect_socket(settings().start_connect_limit);
        if (!socket) co_return std::unexpected(socket.error());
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

asio::awaitable<bool> CodexService::try_connect_existing_socket() const {
    auto socket = co_await connect_socket(settings().probe_limit);
    if (!socket) co_return false;
    co_await attach_connection(std::move(*socket));
    co_return true;
}

asio::awaitable<std::expected<std::shared_ptr<CodexSocket>, std::string>>
CodexService::connect_socket(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::string> last_error;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(
                last_error.value_or(kCouldNotOpen + settings().url()));
        }
        auto socket = co_await connect_once(settings());
        if (socket) co_return std::move(*socket);
        last_error = describe_connect_error(socket.error());
        pause.expires_after(settings().connect_retry_delay);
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
    for (auto& [id, request] : pending) request.reply.send(std::unexpected(kDisconnectedBeforeReply));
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
    const bool queued =
        sender->send(request_message(id, method, std::move(params)));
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
