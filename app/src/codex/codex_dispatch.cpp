// Everything the agent sends: replies to the bridge's requests, its notifications, and its own
// requests, which the bridge does not serve.
#include "codex/codex_dispatch.h"

#include <string_view>

#include "codex/codex_account.h"
#include "codex/codex_chat.h"
#include "codex/codex_json.h"
#include "text.h"

namespace asio = boost::asio;
using Json = nlohmann::json;
using Outcome = std::expected<void, CodexError>;

namespace {

constexpr const char* kLoginPrefix = "account/login/";
constexpr const char* kAgentError = "Codex emitio un error.";
constexpr const char* kNoVisibleText = "Codex respondio sin texto visible.";
constexpr int kMethodNotFound = -32601;

/// The answer of a finished turn: the final text, else the deltas, else the fixed text.
std::string answer_of(const ChatTurnWaiter& waiter) {
    if (const auto text = trim_unicode(waiter.final_text); !text.empty()) return std::string(text);
    if (const auto text = trim_unicode(waiter.delta_text); !text.empty()) return std::string(text);
    return kNoVisibleText;
}

std::optional<std::string> turn_status(const Json* turn) {
    const auto* status = json_member(turn, "status");
    if (status && status->is_string()) return status->get<std::string>();
    return json_text(status, "type");
}

Json method_not_found_reply(Json id, const std::string& method) {
    return {{"error", {{"code", kMethodNotFound}, {"message", "Method not found: " + method}}},
            {"id", std::move(id)}};
}

/// Answers a request of the agent with a "method not found" error reply.
asio::awaitable<void> refuse_agent_request(CodexSharedState& shared, Json id, std::string method) {
    std::optional<OutgoingSender> sender;
    {
        auto guard = co_await shared.lock.lock();
        if (shared.state.outgoing) sender = shared.state.outgoing->sender;
    }
    if (!sender) co_return;
    sender->send(method_not_found_reply(std::move(id), method));
}

/// A reply to request `id`: fails it with the reply's error text, else completes it with the
/// result, or with an empty object when there is none.
asio::awaitable<void> deliver_reply(CodexSharedState& shared, std::uint64_t id,
                                    const Json& message) {
    RpcOutcome outcome;
    if (auto error = json_text(json_member(&message, "error"), "message")) {
        outcome = std::unexpected(CodexError::agent(std::move(*error)));
    } else {
        const auto* result = json_member(&message, "result");
        outcome = result ? *result : Json::object();
    }
    auto guard = co_await shared.lock.lock();
    if (auto entry = shared.state.pending_requests.extract(id)) {
        auto& request = entry.mapped();
        if (outcome && request.on_result) request.on_result(shared.state, *outcome);
        request.reply.send(std::move(outcome));
    }
}

// The notifications acted on, one handler each.

/// Sign-in progress: stored under its login id and kept as the last sign-in event.
asio::awaitable<void> on_login_event(CodexSharedState& shared, const std::string& method,
                                     const Json* params) {
    auto event = normalize_login_event(method, params);
    if (!event) co_return;
    const std::string login_id((*event)["loginId"].get<std::string>());
    if (login_id.empty()) co_return;
    auto guard = co_await shared.lock.lock();
    shared.state.login_events.insert_or_assign(login_id, *event);
    shared.state.last_login_event = std::move(*event);
}

/// An error of the agent ends every turn in progress, unless the agent retries by itself.
asio::awaitable<void> on_agent_error(CodexSharedState& shared, const std::string&,
                                     const Json* params) {
    const auto* will_retry = json_member(params, "willRetry");
    if (will_retry && will_retry->is_boolean() && will_retry->get<bool>()) co_return;
    auto text = json_text(json_member(params, "error"), "message");
    co_await reject_chat_waiters(shared, CodexError::agent(text.value_or(kAgentError)));
}

/// A piece of streamed answer text, added to its turn's.
asio::awaitable<void> on_delta(CodexSharedState& shared, const std::string&, const Json* params) {
    const auto turn_id = json_text(params, "turnId");
    const auto thread_id = json_text(params, "threadId");
    const auto delta = json_text(params, "delta").value_or("");
    auto guard = co_await shared.lock.lock();
    if (auto* waiter = waiter_by_ids_mut(shared.state.chat_waiters, turn_id, thread_id)) {
        waiter->delta_text += delta;
    }
}

/// A finished answer item of a turn, which replaces the turn's earlier one.
asio::awaitable<void> on_item_completed(CodexSharedState& shared, const std::string&,
                                        const Json* params) {
    const auto* item = json_member(params, "item");
    auto item_text = json_text(item, "text");
    if (json_text(item, "type") != "agentMessage" || !item_text || is_blank(*item_text)) co_return;
    const auto turn_id = json_text(params, "turnId");
    const auto thread_id = json_text(params, "threadId");
    auto guard = co_await shared.lock.lock();
    if (auto* waiter = waiter_by_ids_mut(shared.state.chat_waiters, turn_id, thread_id)) {
        waiter->final_text = std::move(*item_text);
    }
}

/// The end of a turn: its waiter gets the answer, or the failed turn's error text.
asio::awaitable<void> on_turn_completed(CodexSharedState& shared, const std::string&,
                                        const Json* params) {
    const auto thread_id = json_text(params, "threadId");
    const Json turn = json_member(params, "turn") ? *json_member(params, "turn") : Json::object();
    const auto turn_id = json_text(&turn, "id");
    auto guard = co_await shared.lock.lock();
    auto waiter = remove_waiter_by_ids(shared.state.chat_waiters, turn_id, thread_id);
    if (!waiter) co_return;
    if (turn_status(&turn) == "failed") {
        waiter->reply.send(std::unexpected(CodexError::agent(turn_error_message(turn))));
    } else {
        waiter->reply.send(answer_of(*waiter));
    }
}

using NotificationHandler = asio::awaitable<void> (*)(CodexSharedState&, const std::string&,
                                                      const Json*);

/// The notifications acted on, tried in this order; names are compared byte for byte.
struct NotificationRoute {
    std::string_view method;
    bool prefix;  // every method that begins with `method`
    NotificationHandler handle;
};

constexpr NotificationRoute kNotificationRoutes[] = {
    {kLoginPrefix, true, on_login_event},         {"error", false, on_agent_error},
    {"item/agentMessage/delta", false, on_delta}, {"item/completed", false, on_item_completed},
    {"turn/completed", false, on_turn_completed},
};

const NotificationRoute* route_of(std::string_view method) {
    for (const auto& route : kNotificationRoutes) {
        if (route.prefix ? method.starts_with(route.method) : method == route.method) {
            return &route;
        }
    }
    return nullptr;
}

}  // namespace

asio::awaitable<Outcome> dispatch_agent_message(CodexSharedState& shared, std::string text) {
    Json message;
    try {
        message = Json::parse(text);
    } catch (const Json::exception& error) {
        co_return std::unexpected(CodexError::unreadable_message(error.what()));
    }
    const auto* id = json_member(&message, "id");
    const auto method = json_text(&message, "method");

    // A request of the agent: it has an id of its own and is never a reply to one of ours.
    if (method && id && (id->is_number() || id->is_string())) {
        co_await refuse_agent_request(shared, *id, *method);
    } else if (id && id->is_number_unsigned()) {
        co_await deliver_reply(shared, id->get<std::uint64_t>(), message);
    } else if (method) {
        if (const auto* route = route_of(*method)) {
            co_await route->handle(shared, *method, json_member(&message, "params"));
        }
    }
    co_return Outcome{};
}
