#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace http {

/// A failure to read a record: bad syntax (answered 400) or a value that does not fit (422).
struct RecordError {
    enum class Kind { Syntax, Data };
    Kind kind;
    std::string text;
};

/// Whether an error inside a key's value names the key first ("name: invalid type: ..."), as the
/// local API's answers do, or is the reader's text alone.
enum class KeyInErrors { Named, Unnamed };

namespace detail {

enum class FieldKind { Text, OptionalText, Boolean, OptionalBoolean, AnyValue, Double, Unsigned };

/// What the JSON is: a request body of the local API or a line of the capture protocol.
enum class JsonSource { RequestBody, ProtocolLine };

struct FieldSlot {
    std::string_view key;
    FieldKind kind;
    bool may_end_array;
    void* target;
};

std::expected<void, RecordError> read_json_fields(std::string_view body,
                                                  std::string_view record_name,
                                                  std::span<const FieldSlot> slots,
                                                  JsonSource source, KeyInErrors key_in_errors);
std::expected<void, RecordError> read_query_fields(std::string_view query,
                                                   std::span<const FieldSlot> slots);

}  // namespace detail

/// One key of a record and the member it fills. The member's type says what the key takes:
///   std::string                 required; a JSON string (in a query: any text)
///   std::optional<std::string>  a string, or null or missing for none (in a protocol line:
///                               missing only)
///   bool                        required; true or false (in a query: "true" or "false")
///   std::optional<bool>         true, false, or null or missing for none (as above)
///   nlohmann::json              any JSON value; missing is null
///   double                      required; a JSON number (past a double's range: the infinity or
///                               zero of its sign)
///   std::uint64_t               required; a JSON integer from 0 to 2^64 - 1
/// Numbers are read from JSON only; in a query a number key refuses its text.
template <class Record>
struct RecordField {
    using Member =
        std::variant<std::string Record::*, std::optional<std::string> Record::*, bool Record::*,
                     std::optional<bool> Record::*, nlohmann::json Record::*, double Record::*,
                     std::uint64_t Record::*>;
    std::string_view key;
    Member member;
    bool may_end_array = false;
};

/// Whether the array form of a record must hold a value for the key. Only keys at the end may be
/// left out; they keep their default (null for any value).
enum class ArrayForm { Required, MayBeLeftOut };

template <class Record, class Value>
RecordField<Record> field(std::string_view key, Value Record::* member,
                          ArrayForm array_form = ArrayForm::Required) {
    return {key, member, array_form == ArrayForm::MayBeLeftOut};
}

/// The keys of a record, in order, and how to read the record from a JSON body, a line of the
/// capture protocol or a query string. Keys the record does not name are ignored, a key given
/// twice is an error.
template <class Record>
class RecordSchema {
  public:
    RecordSchema(std::string_view name, std::initializer_list<RecordField<Record>> fields,
                 KeyInErrors key_in_errors = KeyInErrors::Named)
        : name_(name), fields_(fields), key_in_errors_(key_in_errors) {}

    /// Reads a request body: one object, or an array holding a value for every key in key order;
    /// whatever follows the value is not examined. Strings in error texts are written as JSON.
    std::expected<Record, RecordError> read_json(std::string_view body) const {
        return read(detail::JsonSource::RequestBody, body);
    }

    /// Reads a line of the capture protocol: one object and nothing after it but white space. An
    /// optional key is either missing or holds a value of its type (null is refused). Strings in
    /// error texts stand as they are.
    std::expected<Record, RecordError> read_json_line(std::string_view line) const {
        return read(detail::JsonSource::ProtocolLine, line);
    }

    /// Reads a query string as form data ("+" is a blank, percent escapes decoded).
    std::expected<Record, RecordError> read_query(std::string_view query) const {
        return read(std::nullopt, query);
    }

    std::string_view name() const { return name_; }

  private:
    /// From JSON of the given source, or from a query string when there is none.
    std::expected<Record, RecordError> read(std::optional<detail::JsonSource> source,
                                            std::string_view text) const {
        Record record{};
        const auto fields = slots(record);
        auto read = source ? detail::read_json_fields(text, name_, fields, *source, key_in_errors_)
                           : detail::read_query_fields(text, fields);
        if (!read) return std::unexpected(std::move(read.error()));
        return record;
    }

    std::vector<detail::FieldSlot> slots(Record& record) const {
        std::vector<detail::FieldSlot> slots;
        slots.reserve(fields_.size());
        for (const auto& field : fields_) {
            slots.push_back({field.key, static_cast<detail::FieldKind>(field.member.index()),
                             field.may_end_array,
                             std::visit([&](auto member) -> void* { return &(record.*member); },
                                        field.member)});
        }
        return slots;
    }

    std::string_view name_;
    std::vector<RecordField<Record>> fields_;
    KeyInErrors key_in_errors_;
};

}  // namespace http
