#include "http/record_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "http/json_value.h"
#include "http/text_codec.h"
#include "text.h"

namespace http {
namespace detail {
namespace {

using Kind = JsonValue::Kind;

/// A JSON number written without fraction or exponent.
bool is_integer(const JsonValue& value) {
    return value.kind == Kind::Number && value.text.find_first_of(".eE") == std::string::npos;
}

/// How an error text names a value. A string is written as JSON in a request body's errors and
/// stands as it is in a protocol line's.
std::string describe(const JsonValue& value, JsonSource source) {
    switch (value.kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            return (is_integer(value) ? "integer `" : "floating point `") + value.text + "`";
        case Kind::String:
            if (source == JsonSource::ProtocolLine) return "string \"" + value.text + "\"";
            return "string " + nlohmann::json(value.text)
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

/// "invalid type: ..." or "invalid value: ...", as `problem` says.
std::string invalid(std::string_view problem, const JsonValue& value, std::string_view expected,
                    JsonSource source) {
    return "invalid " + std::string(problem) + ": " + describe(value, source) + ", expected " +
           std::string(expected);
}

bool is_required(FieldKind kind) {
    return kind == FieldKind::Text || kind == FieldKind::Boolean || kind == FieldKind::Double ||
           kind == FieldKind::Unsigned;
}

/// Whether a JSON number's magnitude is below 1, from its digits and exponent alone (for numbers
/// a double cannot hold).
bool below_one(std::string_view number) {
    std::size_t at = number.starts_with('-') ? 1 : 0;
    // The power of ten just above the first significant digit: 3 for 123.4, -2 for 0.004.
    long long order = 0;
    bool significant = false;
    bool fraction = false;
    for (; at < number.size() && number[at] != 'e' && number[at] != 'E'; ++at) {
        const char c = number[at];
        if (c == '.') {
            fraction = true;
        } else if (!significant && c == '0') {
            if (fraction) --order;
        } else {
            significant = true;
            if (!fraction) ++order;
        }
    }
    if (!significant) return true;
    if (at == number.size()) return order <= 0;
    const std::string_view exponent = number.substr(at + 1);
    long long value = 0;
    const char* begin = exponent.data() + (exponent.starts_with('+') ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, exponent.data() + exponent.size(), value);
    if (ec == std::errc::result_out_of_range) return exponent.starts_with('-');
    return value <= -order;
}

/// A JSON number as a double; past the range, too small a magnitude reads as 0 and too large as
/// the nearest infinity.
double to_double(const std::string& number) {
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc::result_out_of_range) return value;
    const double sign = number.front() == '-' ? -1.0 : 1.0;
    return below_one(number) ? sign * 0.0 : sign * std::numeric_limits<double>::infinity();
}

/// Stores a JSON value in its slot, or says why it does not fit.
std::optional<std::string> store_json(const FieldSlot& slot, const JsonValue& value,
                                      JsonSource source) {
    const bool none = value.kind == Kind::Null && source == JsonSource::RequestBody;
    switch (slot.kind) {
        case FieldKind::Text:
            if (value.kind != Kind::String) return invalid("type", value, "a string", source);
            *static_cast<std::string*>(slot.target) = value.text;
            return std::nullopt;
        case FieldKind::OptionalText: {
            auto& target = *static_cast<std::optional<std::string>*>(slot.target);
            if (none) {
                target.reset();
            } else if (value.kind == Kind::String) {
                target = value.text;
            } else {
                return invalid("type", value, "a string", source);
            }
            return std::nullopt;
        }
        case FieldKind::Boolean:
            if (value.kind != Kind::Boolean) return invalid("type", value, "a boolean", source);
            *static_cast<bool*>(slot.target) = value.boolean;
            return std::nullopt;
        case FieldKind::OptionalBoolean: {
            auto& target = *static_cast<std::optional<bool>*>(slot.target);
            if (none) {
                target.reset();
            } else if (value.kind == Kind::Boolean) {
                target = value.boolean;
            } else {
                return invalid("type", value, "a boolean", source);
            }
            return std::nullopt;
        }
        case FieldKind::AnyValue:
            *static_cast<nlohmann::json*>(slot.target) = value.to_dynamic();
            return std::nullopt;
        case FieldKind::Double:
            if (value.kind != Kind::Number) return invalid("type", value, "f64", source);
            *static_cast<double*>(slot.target) = to_double(value.text);
            return std::nullopt;
        case FieldKind::Unsigned: {
            if (!is_integer(value)) return invalid("type", value, "u64", source);
            const std::string& text = value.text;
            auto& target = *static_cast<std::uint64_t*>(slot.target);
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), target);
            if (ec != std::errc{}) return invalid("value", value, "u64", source);
            return std::nullopt;
        }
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
        case FieldKind::Double:
        case FieldKind::Unsigned: {
            JsonValue text;
            text.kind = Kind::String;
            text.text = std::move(value);
            return store_json(slot, text, JsonSource::RequestBody);
        }
    }
    return std::nullopt;
}

/// Reads the value at the walker's place into its slot; the fault otherwise, with `end` set to
/// the value's end. Only a slot of any value builds a container.
std::optional<std::string> store_next(const FieldSlot& slot, JsonWalker& walker, JsonSource source,
                                      std::size_t& end) {
    if (slot.kind == FieldKind::AnyValue) {
        *static_cast<nlohmann::json*>(slot.target) = walker.dynamic_value(1);
        return std::nullopt;
    }
    const JsonValue value = walker.value(false, 1);
    end = value.end;
    return store_json(slot, value, source);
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
                                                  std::span<const FieldSlot> slots,
                                                  JsonSource source, KeyInErrors key_in_errors) {
    // The whole value's syntax first, as its errors come before those of the record; then one
    // walk that keeps only the values the record names.
    const auto value_end = check_json_value(body);
    if (!value_end) {
        return std::unexpected(RecordError{RecordError::Kind::Syntax, value_end.error().text});
    }
    const auto syntax_error = [&](std::string text, std::size_t offset) {
        return std::unexpected(
            RecordError{RecordError::Kind::Syntax, std::move(text) + json_position(body, offset)});
    };
    const auto data_error = [&](std::string text, std::size_t offset) {
        return std::unexpected(
            RecordError{RecordError::Kind::Data, std::move(text) + json_position(body, offset)});
    };
    // A fault inside a key's value (or an array element's), named as the record's errors are.
    const auto inside = [&](std::string place, std::string fault, std::size_t offset) {
        if (key_in_errors == KeyInErrors::Named) fault = std::move(place) + ": " + fault;
        return data_error(std::move(fault), offset);
    };
    JsonWalker walker(body);
    const char first = walker.next();
    const bool array_form = first == '[' && source == JsonSource::RequestBody;

    if (first != '{' && !array_form) {
        const JsonValue value = walker.value(false, 0);
        return data_error(invalid("type", value, "struct " + std::string(record_name), source),
                          value.end);
    }
    if (source == JsonSource::ProtocolLine) {
        const std::size_t rest = body.find_first_not_of(" \t\r\n", *value_end + 1);
        if (rest != std::string_view::npos) return syntax_error("trailing characters", rest);
    }

    if (array_form) {
        walker.consume();
        std::size_t count = 0;
        while (walker.next() != ']') {
            if (count >= slots.size()) {
                const JsonValue element = walker.value(false, 1);
                return syntax_error("trailing characters", element.end);
            }
            std::size_t end = 0;
            if (auto fault = store_next(slots[count], walker, source, end)) {
                return inside("[" + std::to_string(count) + "]", std::move(*fault), end);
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
            if (auto fault = store_next(*slot, walker, source, end)) {
                return inside(key.text, std::move(*fault), end);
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
