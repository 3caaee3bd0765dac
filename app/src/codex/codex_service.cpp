// The Codex bridge's operations for the local API: chat turns, the account side and the status.
#include "codex/codex_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codex/codex_json.h"
#include "text.h"

namespace asio = boost::asio;
using Json = nlohmann::json;
using Case = CodexError::Case;

namespace {

using VoidOutcome = std::expected<void, CodexError>;

// The error is flattened to its text here, so readers of the snapshot no longer see its case. The
// label is empty when no command was found at all.
CodexStatusSnapshot unavailable(std::optional<std::string> label, const CodexError& error) {
    CodexStatusSnapshot snapshot;
    snapshot.codex_command = std::move(label);
    snapshot.error = error.text();
    return snapshot;
}

}  // namespace

asio::awaitable<TurnOutcome> CodexService::chat(std::string text, std::optional<std::string> model,
                                                Json context) {
    // Blank input such as three spaces trims to nothing and is refused before the agent is
    // contacted.
    const std::string message(trim_unicode(text));
    if (message.empty()) co_return std::unexpected(CodexError(Case::text_required));
    if (auto ready = co_await client_.ensure_ready(); !ready)
        co_return std::unexpected(ready.error());
    // The turn's requests and replies then stay on the thread of the connection's reader, rather
    // than crossing threads for every message.
    std::optional<asio::any_io_executor> connection;
    {
        // The block ends the lock before the turn starts. The turn's replies are delivered under
        // this same lock, so holding it across chat_turn would keep them from arriving.
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.outgoing) connection = shared_->state.outgoing->executor;
    }
    // The connection can be gone again by now; the turn then runs on the current executor and its
    // first request decides the outcome.
    if (!connection) co_return co_await chat_turn(message, std::move(model), std::move(context));
    co_return co_await asio::co_spawn(
        *connection, chat_turn(message, std::move(model), std::move(context)), asio::use_awaitable);
}

// Runs three requests in order, each depending on the one before: the account check, a new thread,
// then the turn in that thread. Since every call starts its own thread, earlier chats reach the
// agent only through what `context` puts in the prompt.
asio::awaitable<TurnOutcome> CodexService::chat_turn(std::string message,
                                                     std::optional<std::string> model,
                                                     Json context) {
    auto account_read = co_await client_.rpc("account/read", single_member("refreshToken", true));
    if (!account_read) co_return std::unexpected(account_read.error());
    const auto account = parse_account(json_member(&*account_read, "account"));
    if (!account) co_return std::unexpected(CodexError(Case::no_account));
    if (account->type != "chatgpt") co_return std::unexpected(CodexError(Case::not_chatgpt));

    auto thread = co_await client_.rpc("thread/start", thread_start_params(model));
    if (!thread) co_return std::unexpected(thread.error());
    const auto thread_id = started_id(*thread, "thread");
    if (!thread_id) co_return std::unexpected(CodexError(Case::no_thread_id));

    auto turn_params = turn_start_params(*thread_id, build_codex_prompt(message, context));
    // The waiter is registered by the reader as the reply comes in, before it reads the turn's
    // first notification, so that a turn that completes at once is not missed.
    auto [reply, answer] = make_one_shot<TurnOutcome>();
    // Shared between this coroutine and the callback, which may run when the request has already
    // been given up; `turn_id` then tells which waiter has to be removed.
    struct Registration {
        std::optional<OneShotSender<TurnOutcome>> reply;
        std::optional<std::string> turn_id;  // once registered
    };
    // Read and written under the state lock only.
    auto registration =
        std::make_shared<Registration>(Registration{std::move(reply), std::nullopt});
    // Called by deliver_reply with the state lock held, so it must not take that lock itself. It
    // captures copies, not references into this coroutine's frame.
    auto register_waiter = [registration, thread_id = *thread_id](CodexRuntimeState& state,
                                                                  const Json& result) {
        auto turn_id = started_id(result, "turn");
        if (!turn_id || !registration->reply) return;
        state.chat_waiters.insert_or_assign(
            *turn_id, ChatTurnWaiter{thread_id, "", "", std::move(*registration->reply)});
        // A moved-from optional still counts as holding a value, so without the reset the check
        // above would let a spent sender through.
        registration->reply.reset();
        registration->turn_id = std::move(turn_id);
    };
    // deliver_reply runs the callback before it sends the reply, so on success the waiter is
    // already in the map when this returns.
    auto turn =
        co_await client_.rpc_with("turn/start", std::move(turn_params), std::move(register_waiter));
    if (!turn) {
        // A reply that came just as the request's time ran out has registered a waiter that
        // nobody waits for.
        auto guard = co_await shared_->lock.lock();
        // The id comes from the registration because a failed request has no result to read it
        // from. If the turn has already completed, the erase finds nothing and does no harm.
        if (registration->turn_id) shared_->state.chat_waiters.erase(*registration->turn_id);
        co_return std::unexpected(turn.error());
    }
    auto turn_id = started_id(*turn, "turn");
    // The callback read the same result with the same function, so without an id here it
    // registered no waiter and there is nothing to remove.
    if (!turn_id) co_return std::unexpected(CodexError(Case::no_turn_id));
    co_return co_await wait_for_turn(std::move(*turn_id), std::move(answer));
}

asio::awaitable<TurnOutcome> CodexService::wait_for_turn(std::string turn_id,
                                                         OneShotReceiver<TurnOutcome> reply) {
    auto outcome = co_await reply.receive(client_.settings().turn_limit);
    // There are two layers: the outer one says whether anything was received in time, the inner
    // one is the turn's own answer or the agent's error, passed on unchanged.
    if (outcome) co_return std::move(*outcome);
    if (outcome.error() == OneShotFailure::closed)
        co_return std::unexpected(CodexError(Case::turn_closed));
    {
        auto guard = co_await shared_->lock.lock();
        // Only a completion or an error of the agent would otherwise remove the entry; a turn that
        // never ends would stay in the map and keep gathering deltas. A turn that completes just
        // before this lock is taken is still reported as a timeout.
        shared_->state.chat_waiters.erase(turn_id);
    }
    co_return std::unexpected(CodexError(Case::turn_timeout));
}

// Failures are not returned as errors but as a snapshot carrying the error text, with the
// command's label once one is known.
asio::awaitable<CodexStatusSnapshot> CodexService::status(bool refresh) {
    auto command = co_await client_.cached_command();
    if (!command) command = resolve_codex_command();
    if (!command) co_return unavailable(std::nullopt, CodexError(Case::no_codex_found));
    // Stored before connecting, so a command found by the search is kept even when the connection
    // then fails.
    co_await client_.store_command(*command);
    if (auto ready = co_await client_.ensure_ready(); !ready) {
        co_return unavailable(command->label, ready.error());
    }
    auto account_read =
        co_await client_.rpc("account/read", single_member("refreshToken", refresh));
    if (!account_read) co_return unavailable(command->label, account_read.error());
    co_return co_await snapshot_from_account_payload(std::move(*account_read), command->label);
}

asio::awaitable<CodexStatusSnapshot> CodexService::snapshot_from_account_payload(
    Json payload, std::optional<std::string> label) {
    CodexStatusSnapshot snapshot;
    {
        // Copied under the lock, since on_login_event replaces this value whenever sign-in
        // progress arrives.
        auto guard = co_await shared_->lock.lock();
        snapshot.login_event = shared_->state.last_login_event;
    }
    snapshot.available = true;
    snapshot.account = parse_account(json_member(&payload, "account"));
    const auto* authenticated = json_member(&payload, "authenticated");
    // A boolean from the agent wins, even false beside a valid account. If the member is missing
    // or of another type, having a parsed account counts as authenticated.
    snapshot.authenticated = authenticated && authenticated->is_boolean()
                                 ? authenticated->get<bool>()
                                 : snapshot.account.has_value();
    snapshot.codex_command = std::move(label);
    co_return snapshot;
}

asio::awaitable<RpcOutcome> CodexService::login_start(std::string type) {
    if (auto ready = co_await client_.ensure_ready(); !ready)
        co_return std::unexpected(ready.error());
    co_return co_await client_.rpc("account/login/start",
                                   single_member("type", normalize_login_type(type)));
}

// Leaves the stored login events alone; they change when the agent reports sign-in progress, or on
// logout.
asio::awaitable<RpcOutcome> CodexService::login_cancel(std::string login_id) {
    const std::string id(trim_unicode(login_id));
    if (id.empty()) co_return std::unexpected(CodexError(Case::login_id_required));
    if (auto ready = co_await client_.ensure_ready(); !ready)
        co_return std::unexpected(ready.error());
    co_return co_await client_.rpc("account/login/cancel", single_member("loginId", id));
}

asio::awaitable<VoidOutcome> CodexService::logout() {
    if (auto ready = co_await client_.ensure_ready(); !ready)
        co_return std::unexpected(ready.error());
    if (auto result = co_await client_.rpc("account/logout", Json::object()); !result) {
        co_return std::unexpected(result.error());
    }
    // Taken only after the reply, whose delivery needs this lock too. A failed logout has returned
    // by now, so the sign-in events are forgotten only once the agent has accepted it.
    auto guard = co_await shared_->lock.lock();
    shared_->state.login_events.clear();
    shared_->state.last_login_event.reset();
    co_return VoidOutcome{};
}

// Answers from the stored events without contacting the agent. A blank id is an error, while an id
// with no event yet is a success holding nothing, so a caller can ask again.
asio::awaitable<std::expected<std::optional<Json>, CodexError>> CodexService::login_event(
    std::string login_id) {
    const std::string id(trim_unicode(login_id));
    if (id.empty()) co_return std::unexpected(CodexError(Case::login_id_required));
    auto guard = co_await shared_->lock.lock();
    const auto& events = shared_->state.login_events;
    const auto found = events.find(id);
    // The event is copied into the result while the guard is still held, so no reference into the
    // map gets out.
    co_return found == events.end() ? std::nullopt : std::optional<Json>(found->second);
}
