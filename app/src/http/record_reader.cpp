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

/// Reads the value at the walker's place into its slot; the fault otherwise, with `end` set to
/// the value's end. Only a slot of any value builds a container.
std::optional<std::string> store_next(const FieldSlot& slot, JsonWalker& walker, std::size_t& end) {
    if (slot.kind == FieldKind::AnyValue) {
        *static_cast<nlohmann::json*>(slot.target) = walker.dynamic_value(1);
        return std::nullopt;
    }
    const JsonValue value = walker.value(false, 1);
    end = value.end;
    return store_json(slot, value);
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
    // The whole value's syntax first, as its errors come before those of the record; then one
    // walk that keeps only the values the record names.
    if (auto checked = check_json_value(body); !checked) {
        return std::unexpected(RecordError{RecordError::Kind::Syntax, checked.error().text});
    }
    const auto data_error = [&](std::string text, std::size_t offset) {
        return std::unexpected(
            RecordError{RecordError::Kind::Data, std::move(text) + json_position(body, offset)});
    };
    JsonWalker walker(body);
    const char first = walker.next();

    if (first == '[') {
        walker.consume();
        std::size_t count = 0;
        while (walker.next() != ']') {
            if (count >= slots.size()) {
                const JsonValue element = walker.value(false, 1);
                return std::unexpected(
                    RecordError{RecordError::Kind::Syntax,
                                "trailing characters" + json_position(body, element.end)});
            }
            std::size_t end = 0;
            if (auto fault = store_next(slots[count], walker, end)) {
                return data_error("[" + std::to_string(count) + "]: " + *fault, end);
            }
            ++count;
            if (walker.next() == ',') walker.consume();
        }
        const std::size_t array_end = walker.offset();
        const bool rest_may_be_left_out =
            std::all_of(slots.begin() + static_cast<std::ptrdiff_t>(count), slots.end(),
                        [](const FieldSlot& slot) { return slot.may_end_array; });
        if (count < slots.size() && !rest_may_be_left_out) {
            return data_error("invalid length " + std::to_string(count) + ", expected struct " +
                                  std::string(record_name) + " with " +
                                  std::to_string(slots.size()) +
                                  (slots.size() == 1 ? " element" : " elements"),
                              array_end);
        }
        return {};
    }

    if (first != '{') {
        const JsonValue value = walker.value(false, 0);
        return data_error(invalid_type(value, "struct " + std::string(record_name)), value.end);
    }
    walker.consume();
    std::vector<bool> seen(slots.size(), false);
    while (walker.next() != '}') {
        const JsonValue key = walker.value(false, 1);
        walker.next();
        walker.consume();  // the colon
        const auto slot = std::find_if(slots.begin(), slots.end(),
                                       [&](const FieldSlot& s) { return s.key == key.text; });
        if (slot == slots.end()) {
            walker.value(false, 1);
        } else {
            const auto i = static_cast<std::size_t>(slot - slots.begin());
            if (seen[i]) return data_error(duplicate_field(key.text), key.end);
            seen[i] = true;
            std::size_t end = 0;
            if (auto fault = store_next(*slot, walker, end)) {
                return data_error(key.text + ": " + *fault, end);
            }
        }
        if (walker.next() == ',') walker.consume();
    }
    const std::size_t object_end = walker.offset();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!seen[i] && is_required(slots[i].kind)) {
            return data_error(missing_field(slots[i].key), object_end);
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
