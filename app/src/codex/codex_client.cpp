// The bridge's side of the agent: bringing it up, keeping its connection, and the JSON-RPC client
// over that connection.
#include "codex/codex_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "codex/codex_connection.h"
#include "codex/codex_dispatch.h"

namespace asio = boost::asio;
using Json = nlohmann::json;
using Case = CodexError::Case;

namespace {

using VoidOutcome = std::expected<void, CodexError>;

// Messages built outside the coroutines: g++ 12 cannot compile braced JSON with string literals
// inside one.
Json request_message(std::uint64_t id, const std::string& method, Json params) {
    // The id is what pairs the reply with its entry in pending_requests.
    return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Without an id, as JSON-RPC asks of a message that expects no reply.
Json notification_message(const std::string& method, Json params) {
    return {{"method", method}, {"params", std::move(params)}};
}

// Json::object() is spelled out because empty braces would not give an empty object.
Json initialize_params() {
    return {{"capabilities", Json::object()},
            {"clientInfo", {{"name", "nuvelta"}, {"title", "Nuvelta"}, {"version", "0.1.0"}}}};
}

/// The requests and chat turns that a connection left waiting when it went.
struct Orphans {
    std::unordered_map<std::uint64_t, PendingRequest> pending;
    std::unordered_map<std::string, ChatTurnWaiter> waiters;

    /// Fails each request with `reply` and each turn with `turn`; their texts are dropped.
    void fail(Case reply, Case turn) {
        for (auto& [id, request] : pending) request.reply.send(std::unexpected(CodexError(reply)));
        for (auto& [id, waiter] : waiters) waiter.reply.send(std::unexpected(CodexError(turn)));
    }
};

/// Drops the attached connection and takes out what it left waiting (under the state lock).
Orphans detach(CodexRuntimeState& state) {
    // Both fields change together, as ensure_ready takes a connection for usable only when both
    // are set. The process and the command stay, since a connection can end while the agent lives
    // on.
    state.outgoing.reset();
    state.initialized = false;
    return {std::exchange(state.pending_requests, {}), std::exchange(state.chat_waiters, {})};
}

// Runs detached, so it takes the process and the client by value: its copies keep the process and
// the shared state alive until the exit has been handled.
asio::awaitable<void> codex_exit_watcher(std::shared_ptr<CodexProcess> process,
                                         CodexClient client) {
    co_await process->wait_for_exit();
    co_await client.handle_process_exit();
}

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
    // The flag and the list change under one lock. A caller thus either joined in time and is in
    // the returned list, or finds no bring-up running and leads its own. Sending is left to
    // finish, after the mutex is released.
    std::vector<OneShotSender<VoidOutcome>> take_waiters() {
        std::lock_guard lock(share_.mutex);
        share_.running = false;
        return std::exchange(share_.waiters, {});
    }

    CodexSharedState::BringUp& share_;
};

}  // namespace

// Lets one caller at a time bring the agent up. If three callers arrive together with nothing
// attached, the first sets running and does the work, and the other two leave a sender and receive
// the same outcome.
asio::awaitable<VoidOutcome> CodexClient::ensure_ready() {
    {
        auto guard = co_await shared_->lock.lock();
        // A connection between attach_connection and the end of its handshake has outgoing but not
        // initialized, hence both checks.
        if (shared_->state.outgoing && shared_->state.initialized) co_return VoidOutcome{};
    }
    auto& share = shared_->bring_up;
    std::optional<OneShotReceiver<VoidOutcome>> joined;
    {
        // A plain mutex, so nothing in this block may suspend. Checking running and adding the
        // sender under the same lock keeps the leader from finishing in between and missing this
        // caller.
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
        // Covers the probe, the connection to a started agent and the handshake, with a second
        // request limit to spare. Limits of 1, 10 and 30 seconds would give 1 + 10 + 60 = 71.
        auto outcome = co_await joined->receive(limits.probe_limit + limits.start_connect_limit +
                                                2 * limits.request_limit);
        // Two layers: the outer one tells whether an outcome arrived at all, the inner one is the
        // leader's own success or error. A closed channel and an expired wait both end as
        // not_connected.
        if (outcome) co_return std::move(*outcome);
        co_return std::unexpected(CodexError(Case::not_connected));
    }
    // Constructed before the first suspension of bring_up, so that its destructor covers a
    // coroutine destroyed midway.
    BringUpLead lead(share);
    auto outcome = co_await bring_up();
    lead.finish(outcome);
    co_return outcome;
}

// Goes from the cheapest way to the dearest: the connection already attached, an agent already
// listening, then a process started here. Whichever it is, the initialize request and the
// initialized notification follow, in that order.
asio::awaitable<VoidOutcome> CodexClient::bring_up() {
    bool attached = false;
    {
        auto guard = co_await shared_->lock.lock();
        // May be true without a finished handshake, for example after an initialize that timed
        // out. The connection is then reused and only the handshake is repeated.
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
        // The search runs only when no command is remembered. What it finds is stored before the
        // start, so it is kept even if that start fails.
        if (!command) command = resolve_codex_command();
        if (!command) co_return std::unexpected(CodexError(Case::no_codex_found));
        co_await store_command(*command);
        if (auto started = co_await start_process_if_needed(*command); !started) {
            co_return std::unexpected(started.error());
        }
        // A new process needs time before it listens; open retries until this limit.
        auto connection =
            co_await CodexConnection::open(settings(), settings().start_connect_limit);
        if (!connection) co_return std::unexpected(connection.error());
        co_await attach_connection(std::move(*connection));
    }

    std::uint64_t connection_id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.initialized) co_return VoidOutcome{};
        // Remembered because the lock is released during the handshake and the connection may
        // change meanwhile.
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
    // If connection 3 shook hands but 4 has replaced it by now, 4 must not be marked as
    // initialised.
    if (state.outgoing && state.outgoing->connection_id == connection_id) state.initialized = true;
    co_return VoidOutcome{};
}

asio::awaitable<std::expected<bool, CodexError>> CodexClient::try_connect_existing_socket() {
    auto connection = co_await CodexConnection::open(settings(), settings().probe_limit);
    // Only a refused listener stops the bring-up. Any other failure, such as nobody listening,
    // counts as false and lets bring_up start an agent.
    if (!connection && connection.error().kind() == Case::listener_refused) {
        co_return std::unexpected(connection.error());
    }
    if (!connection) co_return false;
    co_await attach_connection(std::move(*connection));
    co_return true;
}

asio::awaitable<void> CodexClient::attach_connection(std::shared_ptr<CodexConnection> connection) {
    auto [sender, receiver] = make_outgoing_queue();
    std::uint64_t connection_id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        // A fresh number for each connection, by which handle_disconnect tells the current one
        // from its predecessors.
        connection_id = state.next_connection_id++;
        state.outgoing = CodexOutgoing{std::move(sender), connection_id, connection->executor()};
        state.initialized = false;
    }
    CodexClient client = *this;
    // Started only after the state names the connection. Were it to end before that,
    // handle_disconnect would find no match and the dead connection would then be recorded as
    // attached. The handlers hold a copy of the client, which keeps the shared state alive, and a
    // message that fails to be handled ends the reading.
    connection->run(
        std::move(receiver),
        [client](std::string text) mutable -> asio::awaitable<bool> {
            co_return (co_await client.handle_message(std::move(text))).has_value();
        },
        [client, connection_id]() mutable -> asio::awaitable<void> {
            co_await client.handle_disconnect(connection_id);
        });
}

asio::awaitable<void> CodexClient::handle_disconnect(std::uint64_t connection_id) {
    Orphans orphans;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        // If connection 1 reports its end when 2 is attached, the requests waiting belong to 2 and
        // must stay. After handle_process_exit nothing is attached, so this returns as well.
        if (!state.outgoing || state.outgoing->connection_id != connection_id) co_return;
        orphans = detach(state);
    }
    orphans.fail(Case::disconnected_before_reply, Case::disconnected_before_turn);
}

asio::awaitable<RpcOutcome> CodexClient::rpc(std::string method, Json params) {
    co_return co_await rpc_with(std::move(method), std::move(params), nullptr);
}

// Registers the request, queues it and waits without the lock. The wait ends with a reply or an
// error sent by whoever took the entry, with a closed channel, or at the request limit.
asio::awaitable<RpcOutcome> CodexClient::rpc_with(
    std::string method, Json params,
    std::function<void(CodexRuntimeState&, const Json&)> on_result) {
    auto [reply, answer] = make_one_shot<RpcOutcome>();
    std::optional<OutgoingSender> sender;
    std::uint64_t id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        if (!state.outgoing) co_return std::unexpected(CodexError(Case::not_connected));
        sender = state.outgoing->sender;
        id = state.next_request_id++;
        // Entered before the message is queued, because the reply could otherwise arrive before
        // there is an entry to match it.
        state.pending_requests.insert_or_assign(
            id, PendingRequest{std::move(reply), std::move(on_result)});
    }
    const bool queued = sender->send(request_message(id, method, std::move(params)));
    // This coroutine keeps no sender of the connection while it waits.
    sender.reset();
    if (!queued) {
        auto guard = co_await shared_->lock.lock();
        // Nothing went out, so no reply would ever remove the entry.
        shared_->state.pending_requests.erase(id);
        co_return std::unexpected(CodexError::send_failed(method));
    }

    auto outcome = co_await answer.receive(settings().request_limit);
    if (outcome) co_return std::move(*outcome);
    if (outcome.error() == OneShotFailure::closed) {
        co_return std::unexpected(CodexError::closed_before_reply(method));
    }
    {
        auto guard = co_await shared_->lock.lock();
        // Nobody waits any longer; the entry goes, and its hook with it.
        shared_->state.pending_requests.erase(id);
    }
    co_return std::unexpected(CodexError::request_timeout(method));
}

asio::awaitable<VoidOutcome> CodexClient::send_notification(std::string method, Json params) {
    std::optional<OutgoingSender> sender;
    {
        auto guard = co_await shared_->lock.lock();
        if (!shared_->state.outgoing) co_return std::unexpected(CodexError(Case::not_connected));
        sender = shared_->state.outgoing->sender;
    }
    // Success means queued, not yet written or read by the agent.
    if (!sender->send(notification_message(method, std::move(params)))) {
        co_return std::unexpected(CodexError::notification_failed(method));
    }
    co_return VoidOutcome{};
}

asio::awaitable<std::optional<CodexCommand>> CodexClient::cached_command() {
    auto guard = co_await shared_->lock.lock();
    co_return shared_->state.command;
}

asio::awaitable<void> CodexClient::store_command(CodexCommand command) {
    auto guard = co_await shared_->lock.lock();
    shared_->state.command = std::move(command);
}

asio::awaitable<VoidOutcome> CodexClient::start_process_if_needed(CodexCommand command) {
    {
        auto guard = co_await shared_->lock.lock();
        // A process already recorded is not started twice; bring_up goes on to connect to it.
        if (shared_->state.process) co_return VoidOutcome{};
    }
    auto executor = co_await asio::this_coro::executor;
    auto process = CodexProcess::start(command, settings().url(), executor);
    if (!process) co_return std::unexpected(process.error());
    // Recorded before its watcher starts, so that an agent that ends at once is not left
    // recorded after its exit has been handled.
    {
        auto guard = co_await shared_->lock.lock();
        shared_->state.process = *process;
    }
    // The state took its own copy above, so this one can be moved into the watcher.
    asio::co_spawn(executor, codex_exit_watcher(std::move(*process), *this), asio::detached);
    co_return VoidOutcome{};
}

asio::awaitable<void> CodexClient::handle_process_exit() {
    Orphans orphans;
    {
        auto guard = co_await shared_->lock.lock();
        // Cleared so that start_process_if_needed launches a new agent next time. The connection
        // is detached under the same lock, so no caller sees one without the other, and the
        // waiters are failed once it is released.
        shared_->state.process.reset();
        orphans = detach(shared_->state);
    }
    orphans.fail(Case::exited_before_reply, Case::exited_before_answer);
}

asio::awaitable<VoidOutcome> CodexClient::handle_message(std::string text) {
    co_return co_await dispatch_agent_message(*shared_, std::move(text));
}
