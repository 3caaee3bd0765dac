/*
 * Decides whether a request's content type, body, query string and path parameters are usable, and
 * builds the error answer when they are not. The content-type check stands apart from body
 * reading: `json_body` does not make it, so a JSON route needs both. Failures come back as
 * finished responses for the caller to send.
 */
#include "http/extractors.h"

#include <algorithm>

#include "http/text_codec.h"
#include "text.h"

namespace http {
namespace {

constexpr std::string_view kUnsupportedMediaType =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kJsonDataPrefix =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

/// `name=value` with a token name and a token or quoted-string value.
bool is_media_type_parameter(std::string_view parameter) {
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals))) return false;
    const std::string_view value = parameter.substr(equals + 1);
    if (is_token(value)) return true;
    // The size test keeps a lone quotation mark from counting as both the opening and the closing
    // one.
    return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

}  // namespace

// Parameters are checked before the type itself, so one malformed parameter makes the whole value
// fail even when it starts with "application/json".
bool is_json_content_type(std::string_view value) {
    const auto semicolon = value.find(';');
    const std::string_view essence = trim_blanks(value.substr(0, semicolon));
    for (auto rest = semicolon == std::string_view::npos ? std::string_view{}
                                                         : value.substr(semicolon + 1);
         !rest.empty();) {
        const auto next = rest.find(';');
        const std::string_view parameter = trim_blanks(rest.substr(0, next));
        // Empty pieces are let through, so "application/json;" with nothing after the semicolon
        // still passes.
        if (!parameter.empty() && !is_media_type_parameter(parameter)) return false;
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !ascii_iequals(type, "application")) return false;
    // In "problem+json" the last five of twelve characters match; a bare "+json" is refused
    // because the size must exceed 5.
    return ascii_iequals(subtype, "json") ||
           (subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json"));
}

std::optional<Response> json_content_type_rejection(const Request& request) {
    const auto content_type = request.header("content-type");
    // A missing header is answered with 415 just like a wrong one.
    if (content_type && is_json_content_type(*content_type)) return std::nullopt;
    return Response::text(415, std::string(kUnsupportedMediaType));
}

Response json_body_rejection(const RecordError& error) {
    if (error.kind == RecordError::Kind::Syntax) {
        return Response::text(400, std::string(kJsonSyntaxPrefix) + error.text);
    }
    // Every kind other than `Syntax` ends here, as 422: the body parsed as JSON but did not fit
    // the record.
    return Response::text(422, std::string(kJsonDataPrefix) + error.text);
}

Response query_rejection(const RecordError& error) {
    return Response::text(400, std::string(kQueryPrefix) + error.text);
}

std::expected<std::string, Response> path_param(const Request& request, std::string_view name) {
    for (const auto& [key, raw] : request.path_params) {
        if (key != name) continue;
        std::string decoded = percent_decode(raw, false);
        // Must run on the decoded text, since escapes can produce bytes that the raw text does not
        // show: "%FF" is plain ASCII until it decodes to the ill-formed byte FF.
        if (!is_valid_utf8(decoded)) {
            return std::unexpected(
                Response::text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
        }
        return decoded;
    }
    // The request carries no parameter of that name, which points to a mismatch between handler
    // and route and not to bad client input, hence 500.
    return std::unexpected(Response::empty(500));
}

}  // namespace http
