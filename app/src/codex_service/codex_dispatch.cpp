// Everything the agent sends: replies to the bridge's requests, its notifications, and its own
// requests, which the bridge does not serve.
#include "codex_service/codex_json.h"
#include "codex_service/codex_service.h"
#include "text.h"

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr const char* kLoginPrefix = "account/login/";
constexpr const char* kAgentError = "Codex emitio un error.";
constexpr const char* kNoVisibleText = "Codex respondio sin texto visible.";
constexpr int kMethodNotFound = -32601;

/// The answer of a finished turn: the final text, else the deltas, else the fixed text.
std::string answer_of(const ChatTurnWaiter& waiter) {
    // With final_text still empty and deltas "Ho" and "la", delta_text is "Hola" and that is the
    // answer. A completed message wins over the deltas, which may hold the pieces of several
    // messages run together.
    if (const auto text = trim_unicode(waiter.final_text); !text.empty()) return std::string(text);
    if (const auto text = trim_unicode(waiter.delta_text); !text.empty()) return std::string(text);
    return kNoVisibleText;
}

// Accepts the status either as a plain string or as an object that names it in "type". A turn
// without a readable status gives nullopt, which the caller does not count as "failed".
std::optional<std::string> turn_status(const Json* turn) {
    const auto* status = json_member(turn, "status");
    if (status && status->is_string()) return status->get<std::string>();
    return json_text(status, "type");
}

// The id goes back exactly as it came, number or string, so that the agent can match the refusal
// to its request. For id 7 and method "x/y" the reply is an error with code -32601 and message
// "Method not found: x/y", next to id 7.
Json method_not_found_reply(Json id, const std::string& method) {
    return {{"error", {{"code", kMethodNotFound}, {"message", "Method not found: " + method}}},
            {"id", std::move(id)}};
}

}  // namespace

// Sorts a message by its shape before looking at its method: method with id is a request, an
// unsigned id without a method is a reply, and a method alone is a notification. An error comes
// back just for text that is not JSON; messages of no known kind are passed over as success.
asio::awaitable<std::expected<void, std::string>> CodexService::handle_message(
    std::string text) const {
    Json message;
    try {
        message = Json::parse(text);
    } catch (const Json::exception& error) {
        co_return std::unexpected(std::string(error.what()));
    }
    // The id and the other members looked up below point into message, so message must stay alive
    // and unchanged while they are used.
    const auto* id = json_member(&message, "id");
    const auto method = json_text(&message, "method");

    // A request of the agent: it has an id of its own and is never a reply to one of ours.
    if (method && id && (id->is_number() || id->is_string())) {
        co_await refuse_agent_request(*id, *method);
        co_return std::expected<void, std::string>{};
    }

    // Ids given out by rpc_with are unsigned 64-bit numbers, so a negative, fractional or text id
    // cannot belong to one of our requests and is not looked up.
    if (id && id->is_number_unsigned()) {
        RpcOutcome outcome;
        if (auto error = json_text(json_member(&message, "error"), "message")) {
            outcome = std::unexpected(std::move(*error));
        } else {
            const auto* result = json_member(&message, "result");
            // A reply without a result still completes its request, with an empty object as the
            // result.
            outcome = result ? *result : Json::object();
        }
        auto guard = co_await shared_->lock.lock();
        auto& pending = shared_->state.pending_requests;
        // extract finds and removes in one step, so a second reply with the same id finds nothing
        // and is ignored, as is one that arrives after the request timed out and was erased.
        if (auto entry = pending.extract(id->get<std::uint64_t>())) {
            auto& request = entry.mapped();
            // Runs before the reply is sent and with the state lock held. The callback can thus
            // change the state before the reader handles its next message, and must not take the
            // lock itself.
            if (outcome && request.on_result) request.on_result(shared_->state, *outcome);
            request.reply.send(std::move(outcome));
        }
        co_return std::expected<void, std::string>{};
    }
    if (!method) co_return std::expected<void, std::string>{};

    const auto* params = json_member(&message, "params");
    if (method->starts_with(kLoginPrefix)) {
        auto event = normalize_login_event(*method, params);
        if (!event) co_return std::expected<void, std::string>{};
        const std::string login_id((*event)["loginId"].get<std::string>());
        if (login_id.empty()) co_return std::expected<void, std::string>{};
        auto guard = co_await shared_->lock.lock();
        // The map gets a copy and last_login_event takes the original, so this order matters:
        // moving first would store an emptied event under the id.
        shared_->state.login_events.insert_or_assign(login_id, *event);
        shared_->state.last_login_event = std::move(*event);
    } else if (*method == "error") {
        // The agent goes on with the turn after trouble that it retries itself.
        const auto* will_retry = json_member(params, "willRetry");
        if (will_retry && will_retry->is_boolean() && will_retry->get<bool>()) {
            co_return std::expected<void, std::string>{};
        }
        auto text = json_text(json_member(params, "error"), "message");
        // The notification is not matched to a turn here: the waiting chat turns all fail with the
        // same text.
        co_await reject_chat_waiters(text.value_or(kAgentError));
    } else if (*method == "item/agentMessage/delta") {
        const auto turn_id = json_text(params, "turnId");
        const auto thread_id = json_text(params, "threadId");
        const auto delta = json_text(params, "delta").value_or("");
        auto guard = co_await shared_->lock.lock();
        if (auto* waiter = waiter_by_ids_mut(shared_->state.chat_waiters, turn_id, thread_id)) {
            // Pieces are appended in the order they arrive, untrimmed, since a space at the edge
            // of a piece belongs to the text.
            waiter->delta_text += delta;
        }
    } else if (*method == "item/completed") {
        const auto* item = json_member(params, "item");
        const auto type = json_text(item, "type");
        auto item_text = json_text(item, "text");
        // Blank messages are left out so that they cannot replace an earlier final text. When a
        // turn completes several messages, the last one with text stands.
        if (type != "agentMessage" || !item_text || is_blank(*item_text)) {
            co_return std::expected<void, std::string>{};
        }
        const auto turn_id = json_text(params, "turnId");
        const auto thread_id = json_text(params, "threadId");
        auto guard = co_await shared_->lock.lock();
        if (auto* waiter = waiter_by_ids_mut(shared_->state.chat_waiters, turn_id, thread_id)) {
            waiter->final_text = std::move(*item_text);
        }
    } else if (*method == "turn/completed") {
        const auto thread_id = json_text(params, "threadId");
        const Json turn =
            json_member(params, "turn") ? *json_member(params, "turn") : Json::object();
        const auto turn_id = json_text(&turn, "id");
        auto guard = co_await shared_->lock.lock();
        // Taking the waiter out of the map ends the turn here; a repeated completion finds no
        // waiter and returns without sending.
        auto waiter = remove_waiter_by_ids(shared_->state.chat_waiters, turn_id, thread_id);
        if (!waiter) co_return std::expected<void, std::string>{};
        if (turn_status(&turn) == "failed") {
            waiter->reply.send(std::unexpected(turn_error_message(turn)));
        } else {
            waiter->reply.send(answer_of(*waiter));
        }
    }
    co_return std::expected<void, std::string>{};
}

// Empties the map under the lock and sends after releasing it, so that waking the waiting callers
// does not happen while the state is locked.
asio::awaitable<void> CodexService::reject_chat_waiters(std::string message) const {
    std::unordered_map<std::string, ChatTurnWaiter> waiters;
    {
        auto guard = co_await shared_->lock.lock();
        waiters = std::exchange(shared_->state.chat_waiters, {});
    }
    for (auto& [turn_id, waiter] : waiters) waiter.reply.send(std::unexpected(message));
}

// Without an attached connection there is nobody to answer, and the request is dropped. The sender
// is copied out under the lock and used after it.
asio::awaitable<void> CodexService::refuse_agent_request(Json id, std::string method) const {
    std::optional<OutgoingSender> sender;
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.outgoing) sender = shared_->state.outgoing->sender;
    }
    if (!sender) co_return;
    sender->send(method_not_found_reply(std::move(id), method));
}
