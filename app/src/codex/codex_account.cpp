// The account side: the account summary, the status snapshot and sign-in events.
#include "codex/codex_account.h"

#include "codex/codex_json.h"
#include "text.h"

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Treats a blank string like a missing one, so callers need only one check: "  plus " gives
// "plus", while "   " gives nullopt.
std::optional<std::string> trimmed_text(const Json* value, const char* key) {
    auto text = json_text(value, key);
    if (!text || is_blank(*text)) return std::nullopt;
    return trim_unicode(*text);
}

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    // Both branches name OrderedJson because the conditional needs one common type.
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// Every key is written even without a value, as null; the ordered type keeps them in this
// sequence.
OrderedJson CodexAccount::to_json() const {
    return {{"email", or_null(email)}, {"planType", or_null(plan_type)}, {"type", type}};
}

OrderedJson CodexStatusSnapshot::to_json() const {
    return {{"available", available},
            {"authenticated", authenticated},
            {"account", account ? account->to_json() : OrderedJson(nullptr)},
            {"loginEvent", login_event ? OrderedJson(*login_event) : OrderedJson(nullptr)},
            {"codexCommand", or_null(codex_command)},
            {"error", or_null(error)}};
}

// Only the type is required: without it there is no account, while a missing email or plan just
// stays empty.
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

// Copies the parameters, so fields not handled here pass through unchanged. Without a usable
// loginId there is no event.
std::optional<Json> normalize_login_event(const std::string& method, const Json* params) {
    const auto login_id = trimmed_text(params, "loginId");
    if (!login_id) return std::nullopt;
    Json event = *params;
    event["loginId"] = *login_id;
    event["method"] = method;
    if (method.ends_with("/completed")) {
        // A reported success, even false, is kept; only a missing one becomes true.
        if (!event.contains("success")) event["success"] = true;
    } else if (method.ends_with("/cancelled") || method.ends_with("/canceled") ||
               method.ends_with("/failed") || method.ends_with("/error")) {
        // Overwrites whatever was sent. Methods with other endings leave success untouched.
        event["success"] = false;
    }
    return event;
}

// Starting from an explicit object means a null value still yields an object holding the key.
Json single_member(const char* key, Json value) {
    Json params = Json::object();
    params[key] = std::move(value);
    return params;
}
