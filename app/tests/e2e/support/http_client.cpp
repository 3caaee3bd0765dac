/*
 * Sends one blocking request over a fresh loopback connection and splits the raw reply into status
 * and body, relying on the server to close the connection at the end.
 */
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

std::optional<HttpReply> http_request(
    const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    std::uint16_t port) {
    namespace asio = boost::asio;
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) return std::nullopt;
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A POST with an empty body still states a length of 0, so the server does not have to guess
    // whether a body follows.
    if (!body.empty() || method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    asio::write(socket, asio::buffer(request), error);
    if (error) return std::nullopt;
    std::string response;
    asio::read(socket, asio::dynamic_buffer(response), error);
    // The read runs until the stream ends, so eof is the normal outcome here.
    if (error && error != asio::error::eof) return std::nullopt;
    const auto space = response.find(' ');
    const auto head_end = response.find("\r\n\r\n");
    if (space == std::string::npos || head_end == std::string::npos) return std::nullopt;
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. The
    // body starts after the four-character header end and is not decoded.
    return HttpReply{std::stoi(response.substr(space + 1, 3)), response.substr(head_end + 4)};
}
