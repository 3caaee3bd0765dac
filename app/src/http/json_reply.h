#pragma once

#include <nlohmann/json.hpp>

#include "http/response.h"

namespace http {

/// Compact JSON text: no white space, keys in the value's order, only the quotation mark, the
/// backslash and control characters escaped; ill-formed UTF-8 is replaced, never thrown on.
std::string compact_json(const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::json& value);

/// 200 with the value as compact JSON.
Response json_reply(const nlohmann::ordered_json& value);
Response json_reply(const nlohmann::json& value);

}  // namespace http
