#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

/// One WebSocket connection to the agent; its reader and writer tasks share it.
struct CodexSocket {
    explicit CodexSocket(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stream;
};
