// The Codex bridge's operations: bringing the agent up and keeping its connection, the
// JSON-RPC client, chat turns, and the account side.
#include "codex_service/codex_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codex_service/codex_connection.h"
#include "codex_service/codex_dispatch.h"
#include "text.h"

namespace asio = boost::asio;
using Json = nlohmann::json;
using Case = CodexError::Case;

namespace {

using VoidOutcome = std::expected<void, CodexError>;

// Messages built outside the coroutines: g++ 12 cannot compile braced JSON with string literals
// inside one.
Json request_message(std::uint64_t id, const std::string& method, Json params) {
    // For id 3 and method "account/read" this gives an object with id 3, that method, and the
    // params as they were passed. The reply is matched by the id alone.
    return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Has no id, which is what tells the receiver that no reply is expected.
Json notification_message(const std::string& method, Json params) {
    return {{"method", method}, {"params", std::move(params)}};
}

Json initialize_params() {
    return {{"capabilities", Json::object()},
            {"clientInfo", {{"name", "nuvelta"}, {"title", "Nuvelta"}, {"version", "0.1.0"}}}};
}

// Fills in just the command label and the error text; the other fields keep their defaults. The
// label is empty when no command was found at all.
CodexStatusSnapshot unavailable(std::optional<std::string> label, const CodexError& error) {
    CodexStatusSnapshot snapshot;
    snapshot.codex_command = std::move(label);
    snapshot.error = error.text();
    return snapshot;
}

/// The requests and chat turns that a connection left waiting when it went.
struct Orphans {
    std::unordered_map<std::uint64_t, PendingRequest> pending;
    std::unordered_map<std::string, ChatTurnWaiter> waiters;

    /// Fails each request with `reply` and each turn with `turn`; their texts are dropped.
    void fail(Case reply, Case turn) {
        // Call this after the state lock is released: the maps are owned here by then, and sending
        // wakes the callers that waited.
        for (auto& [id, request] : pending) request.reply.send(std::unexpected(CodexError(reply)));
        for (auto& [id, waiter] : waiters) waiter.reply.send(std::unexpected(CodexError(turn)));
    }
};

/// Drops the attached connection and takes out what it left waiting (under the state lock).
Orphans detach(CodexRuntimeState& state) {
    state.outgoing.reset();
    state.initialized = false;
    // exchange leaves empty maps behind for the next connection. The id counters are not reset, so
    // a new connection does not reuse the ids of requests taken out here.
    return {std::exchange(state.pending_requests, {}), std::exchange(state.chat_waiters, {})};
}

// Holds its own reference to the process, because handle_process_exit clears the one in the shared
// state.
asio::awaitable<void> codex_exit_watcher(std::shared_ptr<CodexProcess> process,
                                         CodexService service) {
    co_await process->wait_for_exit();
    co_await service.handle_process_exit();
}

/// The leader of a bring-up: hands its outcome to every caller that joined it, and, if it is
/// dropped before it has one, closes their channels so that none of them waits on.
class BringUpLead {
  public:
    // The caller must already have set running under the mutex; this object takes over the duty of
    // clearing it.
    explicit BringUpLead(CodexSharedState::BringUp& share) : share_(share) {}
    // Not copyable, because the destructor of a copy would also clear the flag and take the
    // waiters.
    BringUpLead(const BringUpLead&) = delete;
    BringUpLead& operator=(const BringUpLead&) = delete;
    ~BringUpLead() { take_waiters(); }

    void finish(const VoidOutcome& outcome) {
        for (auto& waiter : take_waiters()) waiter.send(outcome);
    }

  private:
    std::vector<OneShotSender<VoidOutcome>> take_waiters() {
        // The flag and the list change under one hold of the mutex. A caller arriving meanwhile is
        // either in the list taken here or finds the flag down and leads a bring-up itself, so it
        // cannot join a list that has already been collected.
        std::lock_guard lock(share_.mutex);
        share_.running = false;
        return std::exchange(share_.waiters, {});
    }

    CodexSharedState::BringUp& share_;
};

}  // namespace

// Returns at once when a connection is attached and its handshake done. Otherwise the first caller
// leads a bring_up and those that come while it runs wait for its outcome, so that simultaneous
// calls do not each start an agent.
asio::awaitable<VoidOutcome> CodexService::ensure_ready() const {
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.outgoing && shared_->state.initialized) co_return VoidOutcome{};
    }
    auto& share = shared_->bring_up;
    std::optional<OneShotReceiver<VoidOutcome>> joined;
    {
        // This is a plain mutex, not the coroutine lock, so nothing may be awaited while it is
        // held: the coroutine could resume on another thread, and a std::mutex must be unlocked by
        // the thread that locked it.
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
        // With a probe limit of 1 s, a connect limit of 10 s and a request limit of 30 s, the wait
        // is at most 71 s. bring_up makes one request, so the second request limit is slack.
        auto outcome = co_await joined->receive(limits.probe_limit + limits.start_connect_limit +
                                                2 * limits.request_limit);
        // Two results are nested here: the outer one says whether the leader's message arrived,
        // the inner one whether the bring-up succeeded. A closed channel and a timeout both end as
        // not_connected below.
        if (outcome) co_return std::move(*outcome);
        co_return std::unexpected(CodexError(Case::not_connected));
    }
    BringUpLead lead(share);
    auto outcome = co_await bring_up();
    lead.finish(outcome);
    co_return outcome;
}

// Goes from cheapest to dearest: use the attached connection, else connect to an agent that
// already listens, else start one. The initialize handshake then follows for whichever connection
// resulted, unless it has been done.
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
        if (!command) co_return std::unexpected(CodexError(Case::no_codex_found));
        // Stored before the start, so that later bring-ups and status calls use this command
        // without searching again.
        co_await store_command(*command);
        if (auto started = co_await start_process_if_needed(*command); !started) {
            co_return std::unexpected(started.error());
        }
        // A freshly started agent needs time before it listens, so this open gets the start limit
        // instead of the short one used for probing.
        auto connection =
            co_await CodexConnection::open(settings(), settings().start_connect_limit);
        if (!connection) co_return std::unexpected(connection.error());
        co_await attach_connection(std::move(*connection));
    }

    std::uint64_t connection_id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        // An attached connection may already have completed its handshake, and initialize must not
        // be sent on it a second time.
        if (shared_->state.initialized) co_return VoidOutcome{};
        // Noted before the handshake and compared after it, since the lock is not held while the
        // reply is awaited and the connection can change meanwhile.
        if (shared_->state.outgoing) connection_id = shared_->state.outgoing->connection_id;
    }
    // The order is fixed: the initialize request, its reply, then the "initialized" notification.
    // The flag is set last, so ensure_ready does not take its short way on a half-finished
    // handshake.
    if (auto reply = co_await rpc("initialize", initialize_params()); !reply) {
        co_return std::unexpected(reply.error());
    }
    if (auto sent = co_await send_notification("initialized", Json::object()); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto guard = co_await shared_->lock.lock();
    auto& state = shared_->state;
    // If the handshake began on connection 4 and connection 5 is attached by now, the flag stays
    // false, and the next ensure_ready performs the handshake for connection 5.
    if (state.outgoing && state.outgoing->connection_id == connection_id) state.initialized = true;
    co_return VoidOutcome{};
}

// True means attached, and false means that no usable agent answered and one may be started. An
// error is returned just for a listener that was refused, because starting an agent would not help
// then.
asio::awaitable<std::expected<bool, CodexError>> CodexService::try_connect_existing_socket() const {
    auto connection = co_await CodexConnection::open(settings(), settings().probe_limit);
    if (!connection && connection.error().kind() == Case::listener_refused) {
        co_return std::unexpected(connection.error());
    }
    if (!connection) co_return false;
    co_await attach_connection(std::move(*connection));
    co_return true;
}

// Makes the connection current and starts its reader. The outgoing queue is recorded before run is
// called, so the callbacks find the state already describing this connection.
asio::awaitable<void> CodexService::attach_connection(
    std::shared_ptr<CodexConnection> connection) const {
    auto [sender, receiver] = make_outgoing_queue();
    std::uint64_t connection_id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        // The number tells connections apart over time, which handle_disconnect and bring_up rely
        // on. A new connection starts uninitialized even when the one before it had completed its
        // handshake.
        connection_id = state.next_connection_id++;
        state.outgoing = CodexOutgoing{std::move(sender), connection_id, connection->executor()};
        state.initialized = false;
    }
    // The callbacks run after this method has returned, so they hold a copy of the service instead
    // of this.
    const CodexService service = *this;
    connection->run(
        std::move(receiver),
        [service](std::string text) -> asio::awaitable<bool> {
            co_return (co_await service.handle_message(std::move(text))).has_value();
        },
        [service, connection_id]() -> asio::awaitable<void> {
            co_await service.handle_disconnect(connection_id);
        });
}

asio::awaitable<void> CodexService::handle_disconnect(std::uint64_t connection_id) const {
    Orphans orphans;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        // A late notice from an old connection must not touch its successor: if 1 ends after 2 was
        // attached, the ids differ and the requests of 2 are left alone. The same test returns
        // early when the process exit has already detached the connection.
        if (!state.outgoing || state.outgoing->connection_id != connection_id) co_return;
        orphans = detach(state);
    }
    orphans.fail(Case::disconnected_before_reply, Case::disconnected_before_turn);
}

asio::awaitable<RpcOutcome> CodexService::rpc(std::string method, Json params) const {
    // The null callback becomes an empty std::function, meaning that nothing needs to run when the
    // result comes in.
    co_return co_await rpc_with(std::move(method), std::move(params), nullptr);
}

// Sends a request and waits for the reply with the same id. If given, on_result runs on a
// successful result as the reply is handled, under the state lock and before this coroutine
// resumes; it must therefore neither take that lock nor wait.
asio::awaitable<RpcOutcome> CodexService::rpc_with(
    std::string method, Json params,
    std::function<void(CodexRuntimeState&, const Json&)> on_result) const {
    auto [reply, answer] = make_one_shot<RpcOutcome>();
    std::optional<OutgoingSender> sender;
    std::uint64_t id = 0;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        if (!state.outgoing) co_return std::unexpected(CodexError(Case::not_connected));
        sender = state.outgoing->sender;
        id = state.next_request_id++;
        // Registered before the message is queued; otherwise a fast reply could arrive, find no
        // entry for its id and be lost.
        state.pending_requests.insert_or_assign(
            id, PendingRequest{std::move(reply), std::move(on_result)});
    }
    const bool queued = sender->send(request_message(id, method, std::move(params)));
    // Lets go of the queue's sender before the wait, so that this coroutine does not hold on to it
    // for up to the whole request limit.
    sender.reset();
    if (!queued) {
        auto guard = co_await shared_->lock.lock();
        // No reply will come for a message that was not queued, so the entry would stay in the map
        // until the connection went.
        shared_->state.pending_requests.erase(id);
        co_return std::unexpected(CodexError::send_failed(method));
    }

    auto outcome = co_await answer.receive(settings().request_limit);
    // The outer result covers the wait, the inner one the reply. An error answered by the agent,
    // or set when the connection is lost, is an inner one and is passed on unchanged.
    if (outcome) co_return std::move(*outcome);
    if (outcome.error() == OneShotFailure::closed) {
        co_return std::unexpected(CodexError::closed_before_reply(method));
    }
    {
        auto guard = co_await shared_->lock.lock();
        // After the erase, a late reply finds no entry and its on_result does not run. A reply
        // handled between the timeout and this lock has already run it, a case that chat_turn has
        // to undo.
        shared_->state.pending_requests.erase(id);
    }
    co_return std::unexpected(CodexError::request_timeout(method));
}

// Success means that the message was queued for the connection, not that the agent has read it; a
// notification has no reply to wait for.
asio::awaitable<VoidOutcome> CodexService::send_notification(std::string method,
                                                             Json params) const {
    std::optional<OutgoingSender> sender;
    {
        auto guard = co_await shared_->lock.lock();
        if (!shared_->state.outgoing) co_return std::unexpected(CodexError(Case::not_connected));
        sender = shared_->state.outgoing->sender;
    }
    if (!sender->send(notification_message(method, std::move(params)))) {
        co_return std::unexpected(CodexError::notification_failed(method));
    }
    co_return VoidOutcome{};
}

asio::awaitable<std::optional<CodexCommand>> CodexService::cached_command() const {
    auto guard = co_await shared_->lock.lock();
    co_return shared_->state.command;
}

asio::awaitable<void> CodexService::store_command(CodexCommand command) const {
    auto guard = co_await shared_->lock.lock();
    shared_->state.command = std::move(command);
}

asio::awaitable<VoidOutcome> CodexService::start_process_if_needed(CodexCommand command) const {
    {
        auto guard = co_await shared_->lock.lock();
        // A recorded process counts as running. The record is cleared by handle_process_exit,
        // after which a new start is possible.
        if (shared_->state.process) co_return VoidOutcome{};
    }
    auto executor = co_await asio::this_coro::executor;
    auto process = CodexProcess::start(command, settings().url(), executor);
    if (!process) co_return std::unexpected(process.error());
    // Recorded before its watcher starts, so that an agent that ends at once is not left
    // recorded after its exit has been handled.
    {
        auto guard = co_await shared_->lock.lock();
        // Copies the shared pointer, as the watcher takes the original by move below. Both refer
        // to the same process.
        shared_->state.process = *process;
    }
    asio::co_spawn(executor, codex_exit_watcher(std::move(*process), *this), asio::detached);
    co_return VoidOutcome{};
}

asio::awaitable<void> CodexService::handle_process_exit() const {
    Orphans orphans;
    {
        auto guard = co_await shared_->lock.lock();
        // Unlike handle_disconnect this compares no connection id: whatever is attached goes with
        // the process. If the disconnect was handled first, the maps are already empty and the
        // callers have received the disconnect errors instead.
        shared_->state.process.reset();
        orphans = detach(shared_->state);
    }
    orphans.fail(Case::exited_before_reply, Case::exited_before_answer);
}

asio::awaitable<VoidOutcome> CodexService::handle_message(std::string text) const {
    co_return co_await dispatch_agent_message(*shared_, std::move(text));
}

asio::awaitable<TurnOutcome> CodexService::chat(std::string text, std::optional<std::string> model,
                                                Json context) const {
    const std::string message(trim_unicode(text));
    // Checked before ensure_ready, so that a blank message does not start the agent. What is sent
    // on is the trimmed text.
    if (message.empty()) co_return std::unexpected(CodexError(Case::text_required));
    if (auto ready = co_await ensure_ready(); !ready) co_return std::unexpected(ready.error());
    // The turn's requests and replies then stay on the thread of the connection's reader, rather
    // than crossing threads for every message.
    std::optional<asio::any_io_executor> connection;
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.outgoing) connection = shared_->state.outgoing->executor;
    }
    // The connection went between ensure_ready and here. The turn then runs on the caller's
    // executor, and its first request reports not_connected unless another connection has been
    // attached by then.
    if (!connection) co_return co_await chat_turn(message, std::move(model), std::move(context));
    // Runs the turn on the connection's executor while this coroutine is suspended, then resumes
    // it with the outcome. The executor was copied out under the lock, so a disconnect meanwhile
    // does not invalidate it.
    co_return co_await asio::co_spawn(
        *connection, chat_turn(message, std::move(model), std::move(context)), asio::use_awaitable);
}

// Runs one exchange in four steps: check the account, start a thread, start a turn in it, wait for
// the turn's answer. A failing step ends the exchange with its own error, and the later steps are
// not attempted.
asio::awaitable<TurnOutcome> CodexService::chat_turn(std::string message,
                                                     std::optional<std::string> model,
                                                     Json context) const {
    auto account_read = co_await rpc("account/read", single_member("refreshToken", true));
    if (!account_read) co_return std::unexpected(account_read.error());
    const auto account = parse_account(json_member(&*account_read, "account"));
    if (!account) co_return std::unexpected(CodexError(Case::no_account));
    // Another account type is turned away before a thread is started on the agent.
    if (account->type != "chatgpt") co_return std::unexpected(CodexError(Case::not_chatgpt));

    // Each chat gets a new thread, so earlier messages are not part of it; what the agent should
    // know besides the message comes in through context.
    auto thread = co_await rpc("thread/start", thread_start_params(model));
    if (!thread) co_return std::unexpected(thread.error());
    const auto thread_id = started_id(*thread, "thread");
    if (!thread_id) co_return std::unexpected(CodexError(Case::no_thread_id));

    auto turn_params = turn_start_params(*thread_id, build_codex_prompt(message, context));
    // The waiter is registered by the reader as the reply comes in, before it reads the turn's
    // first notification, so that a turn that completes at once is not missed.
    auto [reply, answer] = make_one_shot<TurnOutcome>();
    struct Registration {
        // Holds a value until the waiter takes it; empty afterwards, which keeps the callback from
        // moving the same sender twice.
        std::optional<OneShotSender<TurnOutcome>> reply;
        std::optional<std::string> turn_id;  // once registered
    };
    // Read and written under the state lock only.
    auto registration =
        std::make_shared<Registration>(Registration{std::move(reply), std::nullopt});
    auto register_waiter = [registration, thread_id = *thread_id](CodexRuntimeState& state,
                                                                  const Json& result) {
        auto turn_id = started_id(result, "turn");
        // A result without a turn id registers nothing; the check after the request then ends the
        // chat with no_turn_id.
        if (!turn_id || !registration->reply) return;
        // The lock is already held by whoever handles the reply, so the map is changed directly.
        // Both texts start empty and are filled by the turn's later notifications.
        state.chat_waiters.insert_or_assign(
            *turn_id, ChatTurnWaiter{thread_id, "", "", std::move(*registration->reply)});
        registration->reply.reset();
        registration->turn_id = std::move(turn_id);
    };
    auto turn = co_await rpc_with("turn/start", std::move(turn_params), std::move(register_waiter));
    if (!turn) {
        // A reply that came just as the request's time ran out has registered a waiter that
        // nobody waits for.
        auto guard = co_await shared_->lock.lock();
        // turn_id is set just when the callback ran. For a request that failed without a result
        // there is nothing to erase.
        if (registration->turn_id) shared_->state.chat_waiters.erase(*registration->turn_id);
        co_return std::unexpected(turn.error());
    }
    auto turn_id = started_id(*turn, "turn");
    if (!turn_id) co_return std::unexpected(CodexError(Case::no_turn_id));
    co_return co_await wait_for_turn(std::move(*turn_id), std::move(answer));
}

// The answer comes from whoever takes the waiter out of chat_waiters: the turn's completion, a
// lost connection, the agent's exit or an error it reports. A channel closed without an answer and
// a timeout are told apart.
asio::awaitable<TurnOutcome> CodexService::wait_for_turn(std::string turn_id,
                                                         OneShotReceiver<TurnOutcome> reply) const {
    auto outcome = co_await reply.receive(settings().turn_limit);
    if (outcome) co_return std::move(*outcome);
    if (outcome.error() == OneShotFailure::closed)
        co_return std::unexpected(CodexError(Case::turn_closed));
    {
        auto guard = co_await shared_->lock.lock();
        // After a timeout nobody reads the answer any more. Without the erase, the waiter would go
        // on collecting text until its turn or connection ended.
        shared_->state.chat_waiters.erase(turn_id);
    }
    co_return std::unexpected(CodexError(Case::turn_timeout));
}

// Reports trouble inside the snapshot instead of as an error, so the caller gets something to show
// in every case. The call can start the agent, as it goes through ensure_ready.
asio::awaitable<CodexStatusSnapshot> CodexService::status(bool refresh) const {
    auto command = co_await cached_command();
    if (!command) command = resolve_codex_command();
    if (!command) co_return unavailable(std::nullopt, CodexError(Case::no_codex_found));
    // Keeps the label shown and the program started the same: bring_up reads this cached command
    // instead of searching on its own.
    co_await store_command(*command);
    if (auto ready = co_await ensure_ready(); !ready) {
        co_return unavailable(command->label, ready.error());
    }
    auto account_read = co_await rpc("account/read", single_member("refreshToken", refresh));
    if (!account_read) co_return unavailable(command->label, account_read.error());
    co_return co_await snapshot_from_account_payload(std::move(*account_read), command->label);
}

asio::awaitable<CodexStatusSnapshot> CodexService::snapshot_from_account_payload(
    Json payload, std::optional<std::string> label) const {
    CodexStatusSnapshot snapshot;
    {
        auto guard = co_await shared_->lock.lock();
        // The latest login event is kept by this program and is not part of the agent's account
        // reply, hence the separate read under the lock.
        snapshot.login_event = shared_->state.last_login_event;
    }
    snapshot.available = true;
    snapshot.account = parse_account(json_member(&payload, "account"));
    const auto* authenticated = json_member(&payload, "authenticated");
    // A boolean "authenticated" in the payload decides. When it is missing or of another type,
    // having a readable account counts as authenticated; with false and an account present, the
    // answer is false.
    snapshot.authenticated = authenticated && authenticated->is_boolean()
                                 ? authenticated->get<bool>()
                                 : snapshot.account.has_value();
    snapshot.codex_command = std::move(label);
    co_return snapshot;
}

asio::awaitable<RpcOutcome> CodexService::login_start(std::string type) const {
    if (auto ready = co_await ensure_ready(); !ready) co_return std::unexpected(ready.error());
    co_return co_await rpc("account/login/start",
                           single_member("type", normalize_login_type(type)));
}

asio::awaitable<RpcOutcome> CodexService::login_cancel(std::string login_id) const {
    const std::string id(trim_unicode(login_id));
    // Tested first, so that a blank id is refused without bringing the agent up.
    if (id.empty()) co_return std::unexpected(CodexError(Case::login_id_required));
    if (auto ready = co_await ensure_ready(); !ready) co_return std::unexpected(ready.error());
    co_return co_await rpc("account/login/cancel", single_member("loginId", id));
}

asio::awaitable<VoidOutcome> CodexService::logout() const {
    if (auto ready = co_await ensure_ready(); !ready) co_return std::unexpected(ready.error());
    if (auto result = co_await rpc("account/logout", Json::object()); !result) {
        co_return std::unexpected(result.error());
    }
    auto guard = co_await shared_->lock.lock();
    // Reached after the agent has accepted the logout. If the request fails, the stored events
    // stay, since the login may still be in force.
    shared_->state.login_events.clear();
    shared_->state.last_login_event.reset();
    co_return VoidOutcome{};
}

// Has three outcomes: an error for a blank id, nullopt when no event for that id is stored, and
// otherwise the event. It reads the stored state alone and does not start or ask the agent, so it
// suits repeated polling.
asio::awaitable<std::expected<std::optional<Json>, CodexError>> CodexService::login_event(
    std::string login_id) const {
    const std::string id(trim_unicode(login_id));
    if (id.empty()) co_return std::unexpected(CodexError(Case::login_id_required));
    auto guard = co_await shared_->lock.lock();
    const auto& events = shared_->state.login_events;
    const auto found = events.find(id);
    // The event is copied while the guard still holds the lock, because a logout or a newer event
    // may change the map right after. The entry stays, so asking again gives it again.
    co_return found == events.end() ? std::nullopt : std::optional<Json>(found->second);
}
