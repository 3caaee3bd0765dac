#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

/// The account summary read from the agent.
struct CodexAccount {
    std::optional<std::string> email;
    std::optional<std::string> plan_type;
    std::string type;

    bool operator==(const CodexAccount&) const = default;
    /// {"email", "planType", "type"} in this order, absent values as null.
    nlohmann::ordered_json to_json() const;
};

/// What the status route answers.
struct CodexStatusSnapshot {
    bool available = false;
    bool authenticated = false;
    std::optional<CodexAccount> account;
    std::optional<nlohmann::json> login_event;
    std::optional<std::string> codex_command;
    std::optional<std::string> error;

    /// The six keys in their fixed order, absent values as null.
    nlohmann::ordered_json to_json() const;
};

std::optional<CodexAccount> parse_account(const nlohmann::json* value);
std::string normalize_login_type(std::string_view type);
std::optional<nlohmann::json> normalize_login_event(const std::string& method,
                                                    const nlohmann::json* params);
/// {key: value}, for params of one member.
nlohmann::json single_member(const char* key, nlohmann::json value);
