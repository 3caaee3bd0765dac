// The account side: status snapshot, sign-in start, cancel and events, and sign-out.
#include "codex_service/codex_json.h"
#include "codex_service/codex_service.h"
#include "text.h"

namespace asio = boost::asio;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr const char* kLoginIdRequired = "loginId es requerido.";

// Trims a text member and turns a blank one into nullopt, so callers never get an empty string: "
// ada " comes back as "ada", a member of spaces only as nullopt.
std::optional<std::string> trimmed_text(const Json* value, const char* key) {
    auto text = json_text(value, key);
    if (!text || is_blank(*text)) return std::nullopt;
    return trim_unicode(*text);
}

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

CodexStatusSnapshot unavailable(std::optional<std::string> label, std::string error) {
    CodexStatusSnapshot snapshot;
    snapshot.codex_command = std::move(label);
    snapshot.error = std::move(error);
    return snapshot;
}

// Params built outside the coroutines: g++ 12 cannot compile braced JSON with string literals
// inside one.
Json single_member(const char* key, Json value) {
    Json params = Json::object();
    params[key] = std::move(value);
    return params;
}

}  // namespace

OrderedJson CodexAccount::to_json() const {
    return {{"email", or_null(email)}, {"planType", or_null(plan_type)}, {"type", type}};
}

// Empty optionals are written as null, so all six keys are present whatever the state.
OrderedJson CodexStatusSnapshot::to_json() const {
    return {{"available", available},
            {"authenticated", authenticated},
            {"account", account ? account->to_json() : OrderedJson(nullptr)},
            {"loginEvent", login_event ? OrderedJson(*login_event) : OrderedJson(nullptr)},
            {"codexCommand", or_null(codex_command)},
            {"error", or_null(error)}};
}

// Only the type is required: without a non-blank one there is no account, while a missing email or
// plan stays empty. {"type": " chatgpt "} gives the type "chatgpt" and nullopt for the other two.
std::optional<CodexAccount> parse_account(const Json* value) {
    auto type = trimmed_text(value, "type");
    if (!type) return std::nullopt;
    return CodexAccount{trimmed_text(value, "email"), trimmed_text(value, "planType"),
                        std::move(*type)};
}

std::string normalize_login_type(std::string_view type) {
    const auto trimmed = trim_unicode(type);
    return trimmed.empty() ? "chatgpt" : std::string(trimmed);
}

// Copies the notification's params, writes back the trimmed id, adds the method and derives
// success from the method's ending. Without a usable loginId there is no event. For an ending not
// listed here, success stays as it came and may be absent.
std::optional<Json> normalize_login_event(const std::string& method, const Json* params) {
    const auto login_id = trimmed_text(params, "loginId");
    if (!login_id) return std::nullopt;
    Json event = *params;
    event["loginId"] = *login_id;
    event["method"] = method;
    if (method.ends_with("/completed")) {
        // A completion that reports its own result keeps it: success false on a "/completed" event
        // stays false, and only a missing member becomes true.
        if (!event.contains("success")) event["success"] = true;
    } else if (method.ends_with("/cancelled") || method.ends_with("/canceled") ||
               method.ends_with("/failed") || method.ends_with("/error")) {
        // Unlike above, this overwrites whatever success the params carried.
        event["success"] = false;
    }
    return event;
}

asio::awaitable<CodexStatusSnapshot> CodexService::status(bool refresh) const {
    // Each failure below that is returned as a value becomes a snapshot with an error text. The
    // cached command is preferred and resolving is the fallback; its label goes into the later
    // failures too, so they still name the command.
    auto command = co_await cached_command();
    if (!command) command = resolve_codex_command();
    if (!command) co_return unavailable(std::nullopt, kNoCodexFound);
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
        snapshot.login_event = shared_->state.last_login_event;
    }
    snapshot.available = true;
    snapshot.account = parse_account(json_member(&payload, "account"));
    const auto* authenticated = json_member(&payload, "authenticated");
    // An explicit boolean wins, even false beside a parsed account. When it is missing or of
    // another type, having an account counts as authenticated, so {"account": {"type": "chatgpt"}}
    // gives true.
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
    if (id.empty()) co_return std::unexpected(kLoginIdRequired);
    if (auto ready = co_await ensure_ready(); !ready) co_return std::unexpected(ready.error());
    co_return co_await rpc("account/login/cancel", single_member("loginId", id));
}

asio::awaitable<std::expected<void, std::string>> CodexService::logout() const {
    if (auto ready = co_await ensure_ready(); !ready) co_return std::unexpected(ready.error());
    if (auto result = co_await rpc("account/logout", Json::object()); !result) {
        co_return std::unexpected(result.error());
    }
    // Reached only after the logout call succeeded; when it fails, the recorded events stay. Both
    // members are cleared under one lock, so no other holder sees one without the other.
    auto guard = co_await shared_->lock.lock();
    shared_->state.login_events.clear();
    shared_->state.last_login_event.reset();
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::optional<Json>, std::string>> CodexService::login_event(
    std::string login_id) const {
    const std::string id(trim_unicode(login_id));
    if (id.empty()) co_return std::unexpected(kLoginIdRequired);
    auto guard = co_await shared_->lock.lock();
    const auto& events = shared_->state.login_events;
    const auto found = events.find(id);
    // An id without an event is a success holding nullopt, distinct from the error for a blank id.
    // The event is copied while the guard is still held, because the map may change once it is
    // released.
    co_return found == events.end() ? std::nullopt : std::optional<Json>(found->second);
}
