/*
 * Fills the fields of a record from a JSON body or a URL query. Slots describe the record, each
 * giving a key, a kind and an untyped pointer to where the value goes, so the same code serves
 * records of different types. For JSON, the syntax of the whole value is checked first;
 * JsonFieldsReader then walks the body again, matches keys or array places to slots and stores
 * each value as it is met. Queries go pair by pair through store_text instead. Both stop at the
 * first fault, and targets filled before it keep their new values.
 */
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
    // The spelling decides, not the value: `3` and `-3` are integers, `3.0` and `3e2` are not.
    return value.kind == Kind::Number && value.text.find_first_of(".eE") == std::string::npos;
}

/// How an error text names a value. A string is written as JSON in a request body's errors and
/// stands as it is in a protocol line's.
std::string describe(const JsonValue& value, JsonSource source) {
    // Containers are named by their kind alone, so they need not have been built.
    switch (value.kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            return (is_integer(value) ? "integer `" : "floating point `") + value.text + "`";
        case Kind::String:
            if (source == JsonSource::ProtocolLine) return "string \"" + value.text + "\"";
            // dump adds the quotes and escapes, so a line break in the text cannot break up the
            // message. The replace handler substitutes bytes that are not UTF-8, where the default
            // one would throw.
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
    // A 5 where a text is wanted gives: invalid type: integer `5`, expected a string.
    return "invalid " + std::string(problem) + ": " + describe(value, source) + ", expected " +
           std::string(expected);
}

// Fields of the other kinds may be absent from an object or a query, and their targets are then
// left as they were.
bool is_required(FieldKind kind) {
    return kind == FieldKind::Text || kind == FieldKind::Boolean || kind == FieldKind::Double ||
           kind == FieldKind::Unsigned;
}

/// Whether a JSON number's magnitude is below 1, from its digits and exponent alone (for numbers
/// a double cannot hold).
bool below_one(std::string_view number) {
    // The sign has no bearing on the magnitude, so it is stepped over.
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
            // Leading zeros count only behind the point, where each lowers the order by one.
            if (fraction) --order;
        } else {
            significant = true;
            // From the first significant digit on, each digit before the point raises the order,
            // zeros included: 100 gives 3.
            if (!fraction) ++order;
        }
    }
    // With zero digits alone the exponent does not matter: 0e999 is still 0.
    if (!significant) return true;
    // 0.4 has order 0 and is below 1; 1 has order 1 and is not.
    if (at == number.size()) return order <= 0;
    const std::string_view exponent = number.substr(at + 1);
    long long value = 0;
    // from_chars accepts a minus sign but not a plus sign.
    const char* begin = exponent.data() + (exponent.starts_with('+') ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, exponent.data() + exponent.size(), value);
    // An exponent beyond the range of long long outweighs any number of digits that fits in
    // memory, so its sign alone decides.
    if (ec == std::errc::result_out_of_range) return exponent.starts_with('-');
    // The number is below 1 when order and exponent add up to 0 or less. 1e-400 has order 1, and
    // -400 <= -1 holds; 0.004e3 is 4, has order -2, and 3 <= 2 fails.
    return value <= -order;
}

/// A JSON number as a double; past the range, too small a magnitude reads as 0 and too large as
/// the nearest infinity.
double to_double(const std::string& number) {
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars gives this same error for numbers too small and too large, so below_one has to
    // tell them apart: 1e-400 becomes 0 and -1e400 negative infinity.
    if (ec != std::errc::result_out_of_range) return value;
    const double sign = number.front() == '-' ? -1.0 : 1.0;
    // Multiplying by the sign keeps it on a zero as well: -1e-400 becomes -0.0.
    return below_one(number) ? sign * 0.0 : sign * std::numeric_limits<double>::infinity();
}

/// Stores a JSON value in its slot, or says why it does not fit.
std::optional<std::string> store_json(const FieldSlot& slot, const JsonValue& value,
                                      JsonSource source) {
    // Null empties an optional slot only in a request body. In a protocol line it is a type error
    // there, like any other wrong kind.
    const bool none = value.kind == Kind::Null && source == JsonSource::RequestBody;
    // The casts below rely on slot.kind naming the exact type behind slot.target, and nothing here
    // can check that. When a fault is returned the target is unchanged.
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
            // Integers are accepted too: `3` is stored as 3.0.
            if (value.kind != Kind::Number) return invalid("type", value, "f64", source);
            *static_cast<double*>(slot.target) = to_double(value.text);
            return std::nullopt;
        case FieldKind::Unsigned: {
            // There are two different faults here. `1.0` or a string is of the wrong type, while
            // `-5` and 18446744073709551616 are integers whose value does not fit: from_chars
            // takes no minus sign for an unsigned target and reports overflow.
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
        // An empty value, as in `a=`, is stored as an empty text and not as an absent one.
        case FieldKind::OptionalText:
            *static_cast<std::optional<std::string>*>(slot.target) = std::move(value);
            break;
        case FieldKind::Boolean:
        case FieldKind::OptionalBoolean: {
            // Only the exact words count: `True`, `1` and an empty value are refused.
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
        // Stored as a JSON string without being interpreted, so `5` stays the text "5" and does
        // not become a number.
        case FieldKind::AnyValue:
            *static_cast<nlohmann::json*>(slot.target) = value;
            break;
        case FieldKind::Double:
        case FieldKind::Unsigned: {
            // A query value is handed on as a JSON string, which store_json refuses for both of
            // these kinds: `5` gives invalid type: string "5", expected u64.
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
    // This kind takes whatever value is there, so no fault can come back and `end` is left as it
    // was.
    if (slot.kind == FieldKind::AnyValue) {
        *static_cast<nlohmann::json*>(slot.target) = walker.dynamic_value(1);
        return std::nullopt;
    }
    // Depth 1, because the record's own container is already open. A nested container comes back
    // as just its kind and end, which is enough to refuse it by name.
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

/// One reading of a record's fields from a JSON value: an object of named fields or, in a
/// request body, an array of the fields in their order.
class JsonFieldsReader {
  public:
    // Keeps views of the body, the name and the slots, so all three must outlive the reader. The
    // walker only moves forward, so a reader is good for one call of read().
    JsonFieldsReader(std::string_view body, std::string_view record_name,
                     std::span<const FieldSlot> slots, JsonSource source, KeyInErrors key_in_errors)
        : body_(body),
          record_name_(record_name),
          slots_(slots),
          source_(source),
          key_in_errors_(key_in_errors),
          walker_(body) {}

    /// Reads the body, whose whole value has the right syntax and ends at `value_end`.
    std::expected<void, RecordError> read(std::size_t value_end) {
        const char first = walker_.next();
        const bool array_form = first == '[' && source_ == JsonSource::RequestBody;
        // Any other first byte, and a `[` in a protocol line, means a value of the wrong type.
        // Nothing has been consumed yet, so the walker can still read that value to describe it.
        if (first != '{' && !array_form) {
            const JsonValue value = walker_.value(false, 0);
            return data_error(
                invalid("type", value, "struct " + std::string(record_name_), source_), value.end);
        }
        // After its value a protocol line may hold only white space; in a request body the rest is
        // not looked at here. When the value ends the body, the search starts at its size and
        // finds nothing.
        if (source_ == JsonSource::ProtocolLine) {
            const std::size_t rest = body_.find_first_not_of(kJsonWhiteSpace, value_end + 1);
            if (rest != std::string_view::npos) return syntax_error("trailing characters", rest);
        }
        // Steps over the opening bracket, which next() only looked at.
        walker_.consume();
        return array_form ? read_array() : read_object();
    }

  private:
    /// After the "[": the fields in their order; trailing ones that may end an array may be
    /// left out.
    std::expected<void, RecordError> read_array() {
        std::size_t count = 0;
        while (walker_.next() != ']') {
            // An element beyond the last slot ends the reading with a syntax error at that
            // element's last byte, although the JSON itself is well formed.
            if (count >= slots_.size()) {
                const JsonValue element = walker_.value(false, 1);
                return syntax_error("trailing characters", element.end);
            }
            std::size_t end = 0;
            if (auto fault = store_next(slots_[count], walker_, source_, end)) {
                return inside("[" + std::to_string(count) + "]", std::move(*fault), end);
            }
            ++count;
            // No check for a missing comma is needed: the syntax was checked beforehand, so an
            // element is followed by a comma or by the closing bracket.
            if (walker_.next() == ',') walker_.consume();
        }
        // next() stopped at the closing bracket without consuming it, so this is the bracket's
        // offset.
        const std::size_t array_end = walker_.offset();
        // The loop returns before `count` can pass the number of slots, so the range is valid;
        // when it is empty, all_of gives true.
        const bool rest_may_be_left_out =
            std::all_of(slots_.begin() + static_cast<std::ptrdiff_t>(count), slots_.end(),
                        [](const FieldSlot& slot) { return slot.may_end_array; });
        if (count < slots_.size() && !rest_may_be_left_out) {
            // One value for three slots, when the rest may not be left out, gives `invalid length
            // 1, expected struct` with the record's name and `with 3 elements`.
            return data_error("invalid length " + std::to_string(count) + ", expected struct " +
                                  std::string(record_name_) + " with " +
                                  std::to_string(slots_.size()) +
                                  (slots_.size() == 1 ? " element" : " elements"),
                              array_end);
        }
        return {};
    }

    /// After the "{": each named field once; keys the record does not name are passed over.
    std::expected<void, RecordError> read_object() {
        // One flag per slot, used both to refuse a repeated key and to find the missing fields at
        // the end.
        std::vector<bool> seen(slots_.size(), false);
        while (walker_.next() != '}') {
            // Read as a string value, so escapes in the key are decoded before it is compared with
            // the slots.
            const JsonValue key = walker_.value(false, 1);
            // Called only to move past white space before the colon; the byte it returns is not
            // needed.
            walker_.next();
            walker_.consume();  // the colon
            const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                           [&](const FieldSlot& s) { return s.key == key.text; });
            if (slot == slots_.end()) {
                // The value still has to be read to get past it. Unknown keys are not recorded, so
                // repeating one is no fault.
                walker_.value(false, 1);
            } else {
                const auto i = static_cast<std::size_t>(slot - slots_.begin());
                // Refused at the second key, before its value is read, so the target keeps the
                // first value.
                if (seen[i]) return data_error(duplicate_field(key.text), key.end);
                seen[i] = true;
                std::size_t end = 0;
                if (auto fault = store_next(*slot, walker_, source_, end)) {
                    return inside(key.text, std::move(*fault), end);
                }
            }
            if (walker_.next() == ',') walker_.consume();
        }
        const std::size_t object_end = walker_.offset();
        // Runs only once the whole object has been read, so a fault in a field that is present
        // comes before a missing one. Among several missing fields the first in slot order is
        // named.
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!seen[i] && is_required(slots_[i].kind)) {
                return data_error(missing_field(slots_[i].key), object_end);
            }
        }
        return {};
    }

    std::unexpected<RecordError> error(RecordError::Kind kind, std::string text,
                                       std::size_t offset) const {
        // The offset is turned into words here and appended, so the callers pass bare messages.
        return std::unexpected(RecordError{kind, std::move(text) + json_position(body_, offset)});
    }
    std::unexpected<RecordError> syntax_error(std::string text, std::size_t offset) const {
        return error(RecordError::Kind::Syntax, std::move(text), offset);
    }
    std::unexpected<RecordError> data_error(std::string text, std::size_t offset) const {
        return error(RecordError::Kind::Data, std::move(text), offset);
    }
    /// A fault inside a key's value (or an array element's), named as the record's errors are.
    std::unexpected<RecordError> inside(std::string place, std::string fault,
                                        std::size_t offset) const {
        // With names on, a fault reads like `age: invalid type: ...` in an object or `[2]: invalid
        // type: ...` in an array.
        if (key_in_errors_ == KeyInErrors::Named) fault = std::move(place) + ": " + fault;
        return data_error(std::move(fault), offset);
    }

    std::string_view body_;
    std::string_view record_name_;
    std::span<const FieldSlot> slots_;
    JsonSource source_;
    KeyInErrors key_in_errors_;
    JsonWalker walker_;
};

}  // namespace

std::expected<void, RecordError> read_json_fields(std::string_view body,
                                                  std::string_view record_name,
                                                  std::span<const FieldSlot> slots,
                                                  JsonSource source, KeyInErrors key_in_errors) {
    // The whole value's syntax first, as its errors come before those of the record; then one
    // walk that keeps only the values the record names.
    const auto value_end = check_json_value(body);
    if (!value_end) {
        // Passed on as it is, because the text of a syntax error already ends with its position.
        return std::unexpected(RecordError{RecordError::Kind::Syntax, value_end.error().text});
    }
    return JsonFieldsReader(body, record_name, slots, source, key_in_errors).read(*value_end);
}

// Pairs and keys are split before they are decoded, so an encoded `&` or `=` stays part of the key
// or value it stands in. Faults carry no position here, unlike those of a JSON body.
std::expected<void, RecordError> read_query_fields(std::string_view query,
                                                   std::span<const FieldSlot> slots) {
    const auto data_error = [](std::string text) {
        return std::unexpected(RecordError{RecordError::Kind::Data, std::move(text)});
    };
    std::vector<bool> seen(slots.size(), false);
    while (!query.empty()) {
        const auto amp = query.find('&');
        // With no `&` left, amp is npos and the pair is the whole rest; the query is then emptied,
        // which ends the loop.
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Lets `a=1&&b=2` and a trailing `&` pass without a field of empty name.
        if (pair.empty()) continue;
        // The first equals sign splits the pair, so `a=b=c` gives the key a and the value `b=c`.
        // Without one the whole pair is the key.
        const auto equals = pair.find('=');
        const std::string key = to_valid_utf8(percent_decode(pair.substr(0, equals), true));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // A key that matches no slot runs through the loop without effect and is ignored, its
            // value never decoded.
            if (slots[i].key != key) continue;
            if (seen[i]) return data_error(duplicate_field(key));
            seen[i] = true;
            // A key with no equals sign reads as an empty text, just as `a=` does.
            std::string value = equals == std::string_view::npos
                                    ? std::string()
                                    : to_valid_utf8(percent_decode(pair.substr(equals + 1), true));
            if (auto fault = store_text(slots[i], std::move(value))) return data_error(*fault);
            break;
        }
    }
    // Reached only when each pair was accepted, so a fault in a given value is reported before a
    // missing field.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!seen[i] && is_required(slots[i].kind)) return data_error(missing_field(slots[i].key));
    }
    return {};
}

}  // namespace detail
}  // namespace http
