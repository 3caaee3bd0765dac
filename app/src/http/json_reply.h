#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"

namespace http {

/// Compact JSON text: no white space, keys in the value's order, only the quotation mark, the
/// backslash and control characters escaped; ill-formed UTF-8 is replaced, never thrown on.
std::string compact_json(const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::json& value);

/// 200 with the value as compact JSON.
Response json_reply(const nlohmann::ordered_json& value);
Response json_reply(const nlohmann::json& value);

/// Writes a record with fixed keys as one compact JSON object, keys in the order written, the
/// same text `compact_json` gives; absent optionals are written as null.
class JsonObjectWriter {
  public:
    JsonObjectWriter() {
        text_.reserve(256);
        text_ += '{';
    }

    JsonObjectWriter& field(std::string_view key, std::string_view value);
    JsonObjectWriter& field(std::string_view key, const char* value) {
        return field(key, std::string_view(value));
    }
    JsonObjectWriter& field(std::string_view key, const std::string& value) {
        return field(key, std::string_view(value));
    }
    JsonObjectWriter& field(std::string_view key, const std::optional<std::string>& value);
    JsonObjectWriter& field(std::string_view key, bool value);
    JsonObjectWriter& field(std::string_view key, std::uint64_t value);
    JsonObjectWriter& field(std::string_view key, std::nullptr_t);

    /// The finished text; the writer is spent.
    std::string finish();

  private:
    void key(std::string_view key);

    std::string text_;
};

/// Appends `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

}  // namespace http
