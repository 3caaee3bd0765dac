#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The web origins the local API serves, in order. The first two are set when the program is
/// built.
extern const std::array<std::string_view, 6> ALLOWED_ORIGINS;

bool is_allowed_origin(std::string_view origin);

/// An origin that cannot be sent as a header value: it holds a byte other than tab, 32-126 or
/// 128-255.
struct InvalidOriginHeader {
    std::string origin;

    /// "invalid allowed origin header value: <origin>"
    std::string text() const;
};

/// Origins as header values; fails on the first entry that cannot be one.
std::expected<std::vector<std::string>, InvalidOriginHeader> origin_header_values(
    std::span<const std::string_view> origins);
/// The entries of `ALLOWED_ORIGINS` as header values.
std::expected<std::vector<std::string>, InvalidOriginHeader> allowed_origin_header_values();
