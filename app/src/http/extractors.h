#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http/record_reader.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

/// The largest body a JSON route reads.
inline constexpr std::size_t kBodyLimit = 2'097'152;

/// Whether a content-type value names JSON: "application/json" or "application/<x>+json", with
/// any parameters.
bool is_json_content_type(std::string_view value);

/// The 415 answer for a JSON route whose request names no JSON content type, or nothing.
std::optional<Response> json_content_type_rejection(const Request& request);

/// The 400/422 answer for a record that could not be read from a JSON body.
Response json_body_rejection(const RecordError& error);
/// The 400 answer for a query string that could not be read into its record.
Response query_rejection(const RecordError& error);

/// Reads the body of a JSON route (registered with `Router::post_json`) into its record.
template <class Record>
std::expected<Record, Response> json_body(const Request& request,
                                          const RecordSchema<Record>& schema) {
    auto record = schema.read_json(request.body);
    if (!record) return std::unexpected(json_body_rejection(record.error()));
    return std::move(*record);
}

/// Reads the query string into its record.
template <class Record>
std::expected<Record, Response> query(const Request& request, const RecordSchema<Record>& schema) {
    auto record = schema.read_query(request.query);
    if (!record) return std::unexpected(query_rejection(record.error()));
    return std::move(*record);
}

/// The path parameter `name`, percent-decoded; 400 when the result is not valid UTF-8.
std::expected<std::string, Response> path_param(const Request& request, std::string_view name);

}  // namespace http
