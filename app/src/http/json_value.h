#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// One parsed JSON value that keeps what the strict record reader needs and a dynamic value
/// loses: object members in body order (duplicates included) and where each value ends.
struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };

    struct Member;

    Kind kind = Kind::Null;
    bool boolean = false;
    /// The number's text as written, or the decoded string.
    std::string text;
    std::vector<JsonValue> elements;
    std::vector<Member> members;
    /// Offset of the value's last byte in the body (the closing bracket of a container).
    std::size_t end = 0;

    /// The value as a dynamic JSON value; a key given twice keeps its last value.
    nlohmann::json to_dynamic() const;
};

struct JsonValue::Member {
    std::string key;
    std::size_t key_end = 0;  // offset of the key's closing quote
    JsonValue value;
};

/// How deeply arrays and objects may nest.
inline constexpr std::size_t kJsonNestingLimit = 128;

/// A syntax error: what is wrong and where, as " at line L column C".
struct JsonSyntaxError {
    std::string text;
};

/// Reads the first complete JSON value of `body`; whatever follows it is not examined.
std::expected<JsonValue, JsonSyntaxError> parse_json_value(std::string_view body);

/// " at line L column C" for the byte at `offset` (1-based column of that byte); an offset at the
/// end of the body names the column of its last byte.
std::string json_position(std::string_view body, std::size_t offset);

}  // namespace http
