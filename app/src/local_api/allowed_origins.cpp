/*
 * Keeps the fixed list of accepted web origins, tests a given origin against it, and turns origins
 * into header values, stopping with an error that names the first unusable entry.
 */
#include "local_api/allowed_origins.h"

#include <algorithm>

#include "build_config.h"
#include "http/text_codec.h"

// The size must match the number of entries: a missing initialiser would leave an empty view at
// the end, and `is_allowed_origin` would then accept an empty origin.
const std::array<std::string_view, 6> ALLOWED_ORIGINS = {
    kWebOriginWww,           kWebOriginApex,          "http://127.0.0.1:5177",
    "http://127.0.0.1:5199", "http://localhost:5177", "http://localhost:5199",
};

// Compares whole strings byte for byte, so a trailing slash, another port or different letter case
// is a mismatch.
bool is_allowed_origin(std::string_view origin) {
    return std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(), origin) !=
           ALLOWED_ORIGINS.end();
}

std::string InvalidOriginHeader::text() const {
    return "invalid allowed origin header value: " + origin;
}

std::expected<std::vector<std::string>, InvalidOriginHeader> allowed_origin_header_values() {
    return origin_header_values(ALLOWED_ORIGINS);
}

std::expected<std::vector<std::string>, InvalidOriginHeader> origin_header_values(
    std::span<const std::string_view> origins) {
    std::vector<std::string> values;
    for (std::string_view origin : origins) {
        if (!http::is_header_value(origin)) {
            return std::unexpected(InvalidOriginHeader{std::string(origin)});
        }
        values.emplace_back(origin);
    }
    return values;
}
