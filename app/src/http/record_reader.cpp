#include "http/record_reader.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/json_value.h"
#include "http/text_codec.h"

namespace http {
namespace detail {
namespace {

using Kind = JsonValue::Kind;

std::string describe(const JsonValue& value) {
    switch (value.kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            if (value.text.find_first_of(".eE") == std::string::npos) {
                return "integer `" + value.text + "`";
            }
            return "floating point `" + value.text + "`";
        case Kind::String:
            return "string " + nlohmann::json(value.text)
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

std::string invalid_type(const JsonValue& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

bool is_required(FieldKind kind) { return kind == FieldKind::Text || kind == FieldKind::Boolean; }

/// Stores a JSON value in its slot, or says why it does not fit.
std::optional<std::string> store_json(const FieldSlot& slot, const JsonValue& value) {
    switch (slot.kind) {
        case FieldKind::Text:
            if (value.kind != Kind::String) return invalid_type(value, "a string");
            *static_cast<std::string*>(slot.target) = value.text;
            return std::nullopt;
        case FieldKind::OptionalText: {
            auto& target = *static_cast<std::optional<std::string>*>(slot.target);
            if (value.kind == Kind::Null) {
                target.reset();
            } else if (value.kind == Kind::String) {
                target = value.text;
            } else {
                return invalid_type(value, "a string");
            }
            return std::nullopt;
        }
        case FieldKind::Boolean:
            if (value.kind != Kind::Boolean) return invalid_type(value, "a boolean");
            *static_cast<bool*>(slot.target) = value.boolean;
            return std::nullopt;
        case FieldKind::OptionalBoolean: {
            auto& target = *static_cast<std::optional<bool>*>(slot.target);
            if (value.kind == Kind::Null) {
                target.reset();
            } else if (value.kind == Kind::Boolean) {
                target = value.boolean;
            } else {
                return invalid_type(value, "a boolean");
            }
            return std::nullopt;
        }
        case FieldKind::AnyValue:
            *static_cast<nlohmann::json*>(slot.target) = value.to_dynamic();
            return std::nullopt;
    }
    return std::nullopt;
}

/// Stores a query value (always a text) in its slot, or says why it does not fit.
std::optional<std::string> store_text(const FieldSlot& slot, std::string value) {
    switch (slot.kind) {
        case FieldKind::Text:
            *static_cast<std::string*>(slot.target) = std::move(value);
            break;
        case FieldKind::OptionalText:
            *static_cast<std::optional<std::string>*>(slot.target) = std::move(value);
            break;
        case FieldKind::Boolean:
        case FieldKind::OptionalBoolean: {
            if (value != "true" && value != "false") {
                return "provided string was not `true` or `false`";
            }
            if (slot.kind == FieldKind::Boolean) {
                *static_cast<bool*>(slot.target) = value == "true";
            } else {
                *static_cast<std::optional<bool>*>(slot.target) = value == "true";
            }
            break;
        }
        case FieldKind::AnyValue:
            *static_cast<nlohmann::json*>(slot.target) = value;
            break;
    }
    return std::nullopt;
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

}  // namespace

std::expected<void, RecordError> read_json_fields(std::string_view body,
                                                  std::string_view record_name,
                                                  std::span<const FieldSlot> slots) {
    auto parsed = parse_json_value(body);
    if (!parsed)
        return std::unexpected(RecordError{RecordError::Kind::Syntax, parsed.error().text});
    const JsonValue& value = *parsed;
    const auto data_error = [&](std::string text, std::size_t offset) {
        return std::unexpected(
            RecordError{RecordError::Kind::Data, std::move(text) + json_position(body, offset)});
    };

    if (value.kind == Kind::Array) {
        for (std::size_t i = 0; i < value.elements.size(); ++i) {
            const JsonValue& element = value.elements[i];
            if (i >= slots.size()) {
                return std::unexpected(
                    RecordError{RecordError::Kind::Syntax,
                                "trailing characters" + json_position(body, element.end)});
            }
            if (auto fault = store_json(slots[i], element)) {
                return data_error("[" + std::to_string(i) + "]: " + *fault, element.end);
            }
        }
        const bool rest_may_be_left_out =
            std::all_of(slots.begin() + static_cast<std::ptrdiff_t>(value.elements.size()),
                        slots.end(), [](const FieldSlot& slot) { return slot.may_end_array; });
        if (value.elements.size() < slots.size() && !rest_may_be_left_out) {
            return data_error("invalid length " + std::to_string(value.elements.size()) +
                                  ", expected struct " + std::string(record_name) + " with " +
                                  std::to_string(slots.size()) +
                                  (slots.size() == 1 ? " element" : " elements"),
                              value.end);
        }
        return {};
    }

    if (value.kind != Kind::Object) {
        return data_error(invalid_type(value, "struct " + std::string(record_name)), value.end);
    }
    std::vector<bool> seen(slots.size(), false);
    for (const auto& member : value.members) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].key != member.key) continue;
            if (seen[i]) return data_error(duplicate_field(member.key), member.key_end);
            seen[i] = true;
            if (auto fault = store_json(slots[i], member.value)) {
                return data_error(member.key + ": " + *fault, member.value.end);
            }
            break;
        }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!seen[i] && is_required(slots[i].kind)) {
            return data_error(missing_field(slots[i].key), value.end);
        }
    }
    return {};
}

std::expected<void, RecordError> read_query_fields(std::string_view query,
                                                   std::span<const FieldSlot> slots) {
    const auto data_error = [](std::string text) {
        return std::unexpected(RecordError{RecordError::Kind::Data, std::move(text)});
    };
    std::vector<bool> seen(slots.size(), false);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        const std::string key = to_valid_utf8(percent_decode(pair.substr(0, equals), true));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].key != key) continue;
            if (seen[i]) return data_error(duplicate_field(key));
            seen[i] = true;
            std::string value = equals == std::string_view::npos
                                    ? std::string()
                                    : to_valid_utf8(percent_decode(pair.substr(equals + 1), true));
            if (auto fault = store_text(slots[i], std::move(value))) return data_error(*fault);
            break;
        }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!seen[i] && is_required(slots[i].kind)) return data_error(missing_field(slots[i].key));
    }
    return {};
}

}  // namespace detail
}  // namespace http
