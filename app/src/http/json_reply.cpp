/*
 * Produces JSON text in two ways: by dumping a whole JSON value, or by writing an object's members
 * straight into a string without building a value first. In the direct way each member goes
 * through `key`, which places the comma, and text passes through the escaping function. `finish`
 * closes the object and has to come last.
 */
#include "http/json_reply.h"

#include "text.h"

namespace http {

std::string compact_json(const nlohmann::ordered_json& value) {
    // The -1 turns off line breaks and indentation, `false` keeps non-ASCII text as UTF-8, and the
    // handler replaces the default one, which throws on ill-formed UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// This type sorts its object keys, so use `ordered_json` where insertion order matters.
std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_reply(const nlohmann::ordered_json& value) {
    return Response::json(compact_json(value));
}

Response json_reply(const nlohmann::json& value) { return Response::json(compact_json(value)); }

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!text.empty()) {
        // Plain printable ASCII goes over in one piece.
        std::size_t plain = 0;
        while (plain < text.size()) {
            const auto c = static_cast<unsigned char>(text[plain]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++plain;
        }
        out.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty()) break;
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte >= 0x80) {
            // Has to take at least one byte off the front of `text`, or this loop would never end.
            take_utf8_sequence(out, text);
            continue;
        }
        text.remove_prefix(1);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    // Byte 1F gives the digits 1 and f after the two zeros, four in all as JSON
                    // requires.
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += static_cast<char>(byte);
                }
        }
    }
    out += '"';
}

void JsonObjectWriter::key(std::string_view key) {
    // The constructor has already written the opening brace, so a length of 1 means no member yet
    // and no comma.
    if (text_.size() > 1) text_ += ',';
    append_json_string(text_, key);
    text_ += ':';
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(text_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view name,
                                          const std::optional<std::string>& value) {
    // `nullptr` matches the `std::nullptr_t` overload exactly; without that overload it would
    // reach the `const char*` one, which builds a view from the null pointer.
    if (!value) return field(name, nullptr);
    return field(name, std::string_view(*value));
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view name, std::uint64_t value) {
    key(name);
    text_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view name, std::nullptr_t) {
    key(name);
    text_ += "null";
    return *this;
}

std::string JsonObjectWriter::finish() {
    text_ += '}';
    // The text is moved out along with its opening brace, so fields added afterwards would not
    // form an object.
    return std::move(text_);
}

}  // namespace http
