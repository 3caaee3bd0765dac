/*
 * Converts between the JSON text exchanged with the main program and the payload structs, keeping
 * no state. Decoding parses first, then checks the shape, and hands malformed input back as a
 * `PlatformError` instead of a JSON exception. The encoders return the JSON on one line without a
 * line end.
 */
#include "bridge_payloads.h"

#include <nlohmann/json.hpp>

namespace {

constexpr std::int32_t kDecodingFailed = 4864;  // what a data-corruption failure is numbered

PlatformError decodingError(std::string text) {
    return PlatformError{kDecodingFailed, "The data couldn't be read: " + std::move(text)};
}

}  // namespace

std::expected<StartRequest, PlatformError> decodeStartRequest(std::string_view json) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(
            decodingError(std::string("it isn't valid JSON (") + error.what() + ")."));
    }
    if (!value.is_object())
        return std::unexpected(decodingError("the start request is not a JSON object."));
    StartRequest request;
    // Pairs each key with the field it fills, so the checks run in this order and the first bad
    // key decides the message: {"mode":"a","title":3} is refused for "outputPath" before "title"
    // is looked at. An empty string passes.
    for (auto [key, field] :
         {std::pair{"mode", &request.mode}, std::pair{"outputPath", &request.outputPath},
          std::pair{"title", &request.title}}) {
        const auto found = value.find(key);
        if (found == value.end())
            return std::unexpected(decodingError(std::string("no value for key \"") + key + "\"."));
        if (!found->is_string())
            return std::unexpected(
                decodingError(std::string("the value for key \"") + key + "\" is not a string."));
        *field = found->get<std::string>();
    }
    return request;
}

std::string encode(const ReadyFrame& frame) {
    return nlohmann::json{{"status", frame.status}}.dump();
}

std::string encode(const StopResult& result) {
    // Ordered, so the keys keep this sequence; plain `json` sorts them and would put "error"
    // before "sizeBytes".
    nlohmann::ordered_json value{{"durationSeconds", result.durationSeconds},
                                 {"sizeBytes", result.sizeBytes}};
    if (result.error) value["error"] = *result.error;
    // Invalid UTF-8 in a failure text (a path, a server message) is replaced, never fatal.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
