#pragma once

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

namespace detail {

enum class FieldKind { Text, OptionalText, Boolean, OptionalBoolean, AnyValue };

struct FieldSlot {
    std::string_view key;
    FieldKind kind;
    bool may_end_array;
    void* target;
};

std::expected<void, RecordError> read_json_fields(std::string_view body,
                                                  std::string_view record_name,
                                                  std::span<const FieldSlot> slots);
std::expected<void, RecordError> read_query_fields(std::string_view query,
                                                   std::span<const FieldSlot> slots);

}  // namespace detail

/// One key of a record and the member it fills. The member's type says what the key takes:
///   std::string                 required; a JSON string (in a query: any text)
///   std::optional<std::string>  a string, or null or missing for none
///   bool                        required; true or false (in a query: "true" or "false")
///   std::optional<bool>         true, false, or null or missing for none
///   nlohmann::json              any JSON value; missing is null
template <class Record>
struct RecordField {
    using Member =
        std::variant<std::string Record::*, std::optional<std::string> Record::*, bool Record::*,
                     std::optional<bool> Record::*, nlohmann::json Record::*>;
    std::string_view key;
    Member member;
    bool may_end_array = false;
};

/// Whether the array form of a record must hold a value for the key. Only keys at the end may be
/// left out; they keep their default (null for any value).
enum class ArrayForm { Required, MayBeLeftOut };

template <class Record, class Value>
RecordField<Record> field(std::string_view key, Value Record::*member,
                          ArrayForm array_form = ArrayForm::Required) {
    return {key, member, array_form == ArrayForm::MayBeLeftOut};
}

/// The keys of a record, in order, and how to read the record from a JSON body or a query
/// string. A JSON body is one object, or an array holding a value for every key in key order;
/// keys the record does not name are ignored, a key given twice is an error.
template <class Record>
class RecordSchema {
  public:
    RecordSchema(std::string_view name, std::initializer_list<RecordField<Record>> fields)
        : name_(name), fields_(fields) {}

    std::expected<Record, RecordError> read_json(std::string_view body) const {
        Record record{};
        if (auto read = detail::read_json_fields(body, name_, slots(record)); !read) {
            return std::unexpected(std::move(read.error()));
        }
        return record;
    }

    /// Reads a query string as form data ("+" is a blank, percent escapes decoded).
    std::expected<Record, RecordError> read_query(std::string_view query) const {
        Record record{};
        if (auto read = detail::read_query_fields(query, slots(record)); !read) {
            return std::unexpected(std::move(read.error()));
        }
        return record;
    }

    std::string_view name() const { return name_; }

  private:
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
};

}  // namespace http
