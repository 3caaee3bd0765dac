#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "http/request.h"
#include "http/response.h"

inline constexpr std::string_view kHelperTokenHeader = "x-nuvelta-helper-token";
inline constexpr std::string_view kHelperSessionHeader = "x-nuvelta-helper-session";
inline constexpr std::string_view kPairingRequired = "helper pairing required";

/// A header by the header value rule: its first value, counted only when every byte is a tab or
/// lies in 32-126, trimmed; an empty result counts as absent.
std::optional<std::string> header_value(const http::Request& request, std::string_view name);

/// The Origin header by the header value rule.
std::optional<std::string> origin_header(const http::Request& request);

/// Whether the request's token, Origin and optional browser session match a trusted session.
bool is_authorized(const http::Request& request, const AppState& state);

/// 401 "helper pairing required": the first answer of every protected route when
/// `is_authorized` is false.
http::Response pairing_required();
