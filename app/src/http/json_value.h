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

/// Checks that `body` begins with one complete JSON value, building none of it, and gives the
/// offset of the value's last byte; whatever follows it is not examined.
std::expected<std::size_t, JsonSyntaxError> check_json_value(std::string_view body);

/// Steps through a body that `check_json_value` accepted, reading only the values it is asked
/// for, so reading a record costs memory of the order of the values kept.
class JsonWalker {
  public:
    explicit JsonWalker(std::string_view body) : body_(body) {}

    /// The next byte after white space, not consumed.
    char next();
    void consume() { ++pos_; }
    std::size_t offset() const { return pos_; }
    /// The value here: scalars in full, arrays and objects whole only when `whole` (else just
    /// their kind and end). `depth` is the nesting of the place.
    JsonValue value(bool whole, std::size_t depth);
    /// The value here as a dynamic value.
    nlohmann::json dynamic_value(std::size_t depth);

  private:
    void skip_space();

    std::string_view body_;
    std::size_t pos_ = 0;
};

/// " at line L column C" for the byte at `offset` (1-based column of that byte); an offset at the
/// end of the body names the column of its last byte.
std::string json_position(std::string_view body, std::size_t offset);

}  // namespace http
