/*
 * Checks and reads JSON text by recursive descent, and turns byte offsets into line and column for
 * error texts. A body is read in two rounds: check_json_value runs a Parser over it without
 * building anything, then JsonWalker steps through the same bytes, starting a fresh Parser at its
 * own offset for each value and taking over the offset where that one stopped. A reading step that
 * fails records the fault, and its callers pass the failure up unchanged. A successful step leaves
 * the offset just past what it accepted, while a value's `end` names its last byte.
 */
#include "http/json_value.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "http/text_codec.h"
#include "text.h"

namespace http {
namespace {

/// Reads one value. With `build` off it only checks containers and strings (the kind and end of
/// a container are still set), so checking a body costs no memory beyond the nesting.
class Parser {
  public:
    // `pos` lets a walker resume in the middle of a body. Offsets and error positions still count
    // from the start, because the whole body is kept and not just its tail.
    explicit Parser(std::string_view body, std::size_t pos = 0, bool build = true)
        : body_(body), pos_(pos), build_(build) {}

    // `depth` counts the containers already open around the value: 0 for a whole body, 1 for a
    // field of the top-level object. Use a parser for one call, as a failure moves the error text
    // out.
    std::expected<JsonValue, JsonSyntaxError> parse(std::size_t depth = 0) {
        JsonValue value;
        if (!parse_value(value, depth)) return std::unexpected(std::move(error_));
        return value;
    }
    std::size_t position() const { return pos_; }

  private:
    // Returning false lets a caller record the fault and leave in one statement.
    bool fail(std::string_view what, std::size_t offset) {
        error_.text = std::string(what) + json_position(body_, offset);
        return false;
    }
    bool fail_at_end(std::string_view what) { return fail(what, body_.size()); }

    void skip_space() {
        while (pos_ < body_.size() && is_json_white_space(body_[pos_])) ++pos_;
    }
    bool at_end() const { return pos_ >= body_.size(); }
    // Has no bounds check, so at_end() must be ruled out first.
    char peek() const { return body_[pos_]; }

    // `value` must arrive freshly made: strings are appended to its text, and the fields a kind
    // does not use are left alone. On success pos_ is one past value.end.
    bool parse_value(JsonValue& value, std::size_t depth) {
        skip_space();
        if (at_end()) return fail_at_end("EOF while parsing a value");
        switch (peek()) {
            case '{':
                // The container itself adds a level, so the outermost one is entered at depth 1.
                return parse_object(value, depth + 1);
            case '[':
                return parse_array(value, depth + 1);
            case '"':
                value.kind = JsonValue::Kind::String;
                // A string value is decoded even with build_ off, as a scalar read through the
                // walker needs its text; keys are what is left empty then.
                return parse_string(&value.text, value.end);
            case 't':
                return parse_literal(value, "true", JsonValue::Kind::Boolean, true);
            case 'f':
                return parse_literal(value, "false", JsonValue::Kind::Boolean, false);
            case 'n':
                return parse_literal(value, "null", JsonValue::Kind::Null, false);
            default:
                if (peek() == '-' || is_ascii_digit(peek())) return parse_number(value);
                return fail("expected value", pos_);
        }
    }

    bool parse_literal(JsonValue& value, std::string_view word, JsonValue::Kind kind,
                       bool boolean) {
        // Going byte by byte makes the error point at the first difference: `trux` fails at the x,
        // `tru` at the end of the body. What follows the word is the caller's to judge, so `truex`
        // passes here.
        for (char expected : word) {
            if (at_end()) return fail_at_end("EOF while parsing a value");
            if (peek() != expected) return fail("expected ident", pos_);
            ++pos_;
        }
        value.kind = kind;
        value.boolean = boolean;
        value.end = pos_ - 1;
        return true;
    }

    // Only scans the shape. The digits are kept as written and converted later, where the wanted
    // type is known.
    bool parse_number(JsonValue& value) {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (at_end()) return fail_at_end("EOF while parsing a value");
        // A leading zero stands alone: in `012` the number ends after the 0, and an enclosing
        // array then finds a 1 where it expects a comma or bracket.
        if (peek() == '0') {
            ++pos_;
        } else if (is_ascii_digit(peek())) {
            while (!at_end() && is_ascii_digit(peek())) ++pos_;
        } else {
            return fail("invalid number", pos_);
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (at_end()) return fail_at_end("EOF while parsing a value");
            // A digit must follow the point: `1.e5` fails at the e, and `1.` at the end of the
            // body.
            if (!is_ascii_digit(peek())) return fail("invalid number", pos_);
            while (!at_end() && is_ascii_digit(peek())) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return fail_at_end("EOF while parsing a value");
            if (!is_ascii_digit(peek())) return fail("invalid number", pos_);
            while (!at_end() && is_ascii_digit(peek())) ++pos_;
        }
        value.kind = JsonValue::Kind::Number;
        value.text.assign(body_.substr(start, pos_ - start));
        value.end = pos_ - 1;
        return true;
    }

    // Takes exactly four digits, the highest first, so `00e9` gives 0xE9. When nothing is returned
    // the error is already recorded, and the caller just returns false.
    std::optional<std::uint32_t> read_hex4() {
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) {
                fail_at_end("EOF while parsing a string");
                return std::nullopt;
            }
            auto digit = hex_digit_value(peek());
            if (!digit) {
                fail("invalid escape", pos_);
                return std::nullopt;
            }
            unit = (unit << 4) | *digit;
            ++pos_;
        }
        return unit;
    }

    /// Appends the escaped character to `out` unless it is null.
    bool parse_escape(std::string* out) {
        // A scratch string keeps checking and building on one path, so both accept the same
        // escapes.
        std::string ignored;
        if (out == nullptr) out = &ignored;
        return parse_escape(*out);
    }
    bool parse_escape(std::string& out) {
        if (at_end()) return fail_at_end("EOF while parsing a string");
        const char c = peek();
        ++pos_;
        switch (c) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                // The letter was consumed before it was judged, so its offset is one back.
                return fail("invalid escape", pos_ - 1);
        }
        auto unit = read_hex4();
        if (!unit) return false;
        // The second half of a surrogate pair cannot come first. The offset named is that of the
        // last hex digit, as pos_ is already past it.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
            return fail("lone leading surrogate in hex escape", pos_ - 1);
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            // A body that stops after the first half, or right after the next backslash, is
            // reported as ending too early; any other text in place of a second escape is a wrong
            // one.
            if (body_.substr(pos_) == "" || body_.substr(pos_) == "\\") {
                return fail_at_end("EOF while parsing a string");
            }
            if (body_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape", pos_);
            pos_ += 2;
            auto low = read_hex4();
            if (!low) return false;
            if (*low < 0xDC00 || *low > 0xDFFF) {
                return fail("lone leading surrogate in hex escape", pos_ - 1);
            }
            // Each half carries ten bits, counted from 0x10000: D83D and DE00 give 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
            return true;
        }
        append_utf8(out, *unit);
        return true;
    }

    /// At an opening quote; leaves `end` at the closing quote. Only checks when `out` is null.
    bool parse_string(std::string* out, std::size_t& end) {
        ++pos_;
        while (true) {
            if (at_end()) return fail_at_end("EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                end = pos_++;
                return true;
            }
            if (c == '\\') {
                ++pos_;
                if (!parse_escape(out)) return false;
                continue;
            }
            // Where plain char is signed, the bytes of multi-byte characters are negative; without
            // the cast they would be refused here as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string",
                            pos_);
            }
            // A length of 0 marks bytes that form no character and ends the parse. Otherwise the
            // whole sequence is copied and stepped over at once.
            const std::size_t length = utf8_sequence_length(body_.substr(pos_));
            if (length == 0) return fail("invalid unicode code point", pos_);
            if (out != nullptr) out->append(body_.substr(pos_, length));
            pos_ += length;
        }
    }

    // The check comes before the bracket is consumed, so the error names the bracket. With the
    // outermost container at depth 1, 128 levels pass and the 129th is refused, which also bounds
    // the recursion of this parser.
    bool enter(std::size_t depth) {
        if (depth > kJsonNestingLimit) return fail("recursion limit exceeded", pos_);
        ++pos_;
        return true;
    }

    bool parse_array(JsonValue& value, std::size_t depth) {
        if (!enter(depth)) return false;
        value.kind = JsonValue::Kind::Array;
        skip_space();
        if (at_end()) return fail_at_end("EOF while parsing a list");
        if (peek() == ']') {
            value.end = pos_++;
            return true;
        }
        JsonValue skipped;
        while (true) {
            // Emptied for each element because parse_string appends: otherwise checking
            // `["ab","cd"]` would gather `abcd`, and a long array would pile up the text of its
            // strings.
            skipped = JsonValue{};
            // The element is parsed in its final place. Nested values grow their own vectors, so
            // the reference to back() holds until the next element is added.
            if (build_) value.elements.emplace_back();
            if (!parse_value(build_ ? value.elements.back() : skipped, depth)) return false;
            skip_space();
            if (at_end()) return fail_at_end("EOF while parsing a list");
            if (peek() == ']') {
                value.end = pos_++;
                return true;
            }
            if (peek() != ',') return fail("expected `,` or `]`", pos_);
            ++pos_;
            skip_space();
            // Caught here, as parse_value would report the bracket as `expected value`. A body
            // that ends after the comma is left for parse_value to report.
            if (!at_end() && peek() == ']') return fail("trailing comma", pos_);
        }
    }

    bool parse_object(JsonValue& value, std::size_t depth) {
        if (!enter(depth)) return false;
        value.kind = JsonValue::Kind::Object;
        skip_space();
        if (at_end()) return fail_at_end("EOF while parsing an object");
        if (peek() == '}') {
            value.end = pos_++;
            return true;
        }
        while (true) {
            // The end checks before the loop and at its foot cover this peek(). A closing brace
            // can only be met here after a comma, since the empty object has already returned.
            if (peek() != '"') {
                if (peek() == '}') return fail("trailing comma", pos_);
                return fail("key must be a string", pos_);
            }
            // With build_ off the member is dropped after each pass, so memory does not grow with
            // the number of keys.
            JsonValue::Member member;
            if (!parse_string(build_ ? &member.key : nullptr, member.key_end)) return false;
            skip_space();
            if (at_end()) return fail_at_end("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`", pos_);
            ++pos_;
            if (!parse_value(member.value, depth)) return false;
            if (build_) value.members.push_back(std::move(member));
            skip_space();
            if (at_end()) return fail_at_end("EOF while parsing an object");
            if (peek() == '}') {
                value.end = pos_++;
                return true;
            }
            if (peek() != ',') return fail("expected `,` or `}`", pos_);
            ++pos_;
            skip_space();
            if (at_end()) return fail_at_end("EOF while parsing an object");
        }
    }

    // A view, so the text must outlive the parser.
    std::string_view body_;
    std::size_t pos_ = 0;
    bool build_ = true;
    // Meaningful only after a step has failed.
    JsonSyntaxError error_;
};

// `text` must be a number that parse_number accepted, so it is not empty. A minus sign selects the
// signed type and its absence the unsigned one, as in the library's own parser, so
// 18446744073709551615 is still held exactly.
nlohmann::json number_to_dynamic(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string::npos) {
        if (text.front() == '-') {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) return value;
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) return value;
        }
    }
    // An integer too large for 64 bits also comes here: 18446744073709551616 becomes a double.
    double value = 0;
    std::from_chars(first, last, value);
    return value;
}

}  // namespace

std::string json_position(std::string_view body, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    // The byte at `offset` is not examined itself, so a newline there still belongs to the line it
    // ends.
    const std::size_t limit = offset < body.size() ? offset : body.size();
    for (std::size_t i = 0; i < limit; ++i) {
        if (body[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Columns count bytes, not characters. For a body `[1,` both the comma at offset 2 (2 - 0 + 1)
    // and the end at offset 3 (3 - 0) give column 3. After a final newline, or in an empty body,
    // the end is column 0.
    const std::size_t column =
        offset < body.size() ? offset - line_start + 1 : body.size() - line_start;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<std::size_t, JsonSyntaxError> check_json_value(std::string_view body) {
    auto checked = Parser(body, 0, false).parse();
    if (!checked) return std::unexpected(std::move(checked.error()));
    return checked->end;
}

void JsonWalker::skip_space() {
    while (pos_ < body_.size() && is_json_white_space(body_[pos_])) ++pos_;
}

// Has no end check: call it only where the checked body still has a byte to come, such as inside
// an open container.
char JsonWalker::next() {
    skip_space();
    return body_[pos_];
}

JsonValue JsonWalker::value(bool whole, std::size_t depth) {
    // On a checked body, with the depth the check had at this place, the parse does not fail. If
    // it did, a null value would come back and pos_ would stay where the parser stopped.
    Parser parser(body_, pos_, whole);
    auto read = parser.parse(depth);
    pos_ = parser.position();
    return read ? std::move(*read) : JsonValue{};
}

nlohmann::json JsonWalker::dynamic_value(std::size_t depth) {
    // White space goes first so that `start` is the value's first byte.
    skip_space();
    const std::size_t start = pos_;
    // Run to move pos_ past the value, which gives the length to hand to the library, and to apply
    // the nesting limit.
    JsonValue checked = value(false, depth);
    // Parsed straight into the dynamic value, without a tree of our own in between; the rare
    // number the library refuses (one beyond the range of a double) takes the long way.
    auto dynamic = nlohmann::json::parse(body_.substr(start, pos_ - start), nullptr, false);
    if (!dynamic.is_discarded()) return dynamic;
    // Without going back, the second reading would begin after the value. It ends at the same
    // place as the first, so the walk continues normally.
    pos_ = start;
    return value(true, depth).to_dynamic();
}

// Needs a tree read whole: a container read with building off holds no elements or members and
// would come out empty.
nlohmann::json JsonValue::to_dynamic() const {
    switch (kind) {
        case Kind::Null:
            return nullptr;
        case Kind::Boolean:
            return boolean;
        case Kind::Number:
            return number_to_dynamic(text);
        case Kind::String:
            return text;
        case Kind::Array: {
            auto array = nlohmann::json::array();
            for (const auto& element : elements) array.push_back(element.to_dynamic());
            return array;
        }
        case Kind::Object: {
            auto object = nlohmann::json::object();
            for (const auto& member : members) object[member.key] = member.value.to_dynamic();
            return object;
        }
    }
    return nullptr;
}

}  // namespace http
