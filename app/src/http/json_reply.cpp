#include "http/json_reply.h"

namespace http {

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_reply(const nlohmann::ordered_json& value) {
    return Response::json(compact_json(value));
}

Response json_reply(const nlohmann::json& value) { return Response::json(compact_json(value)); }

}  // namespace http
