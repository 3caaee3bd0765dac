#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct HttpReply {
    int status = 0;
    std::string body;
};

/// One HTTP/1.1 request to 127.0.0.1:`port` on its own connection; nothing when the connection
/// fails.
std::optional<HttpReply> http_request(
    const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = "", std::uint16_t port = 5201);
