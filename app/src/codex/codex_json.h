#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

/// The member `key` of `value` when `value` is an object that has it, else null.
inline const nlohmann::json* json_member(const nlohmann::json* value, const char* key) {
    if (!value || !value->is_object()) return nullptr;
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

/// The member `key` as a text, when it is a JSON string.
inline std::optional<std::string> json_text(const nlohmann::json* value, const char* key) {
    const auto* member = json_member(value, key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

/// Compact JSON as the bridge writes it: keys in ascending byte order, UTF-8 as it is.
inline std::string to_compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
