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

/// Origins as header values; fails on an entry holding a byte other than tab, 32-126 or
/// 128-255, and names it.
std::expected<std::vector<std::string>, std::string> origin_header_values(
    std::span<const std::string_view> origins);
/// The entries of `ALLOWED_ORIGINS` as header values.
std::expected<std::vector<std::string>, std::string> allowed_origin_header_values();
