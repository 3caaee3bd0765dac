/*
 * Writes requests over one blocking loopback socket and turns each answer into an `HttpReply`.
 * Both `send` and `send_raw` write first and then go through `Impl::read_reply`, which takes the
 * next answer on the connection. Answers are matched to requests by order alone, so one left
 * unread after `send_raw_only` is what the next read returns.
 */
#include "http_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct HttpClient::Impl {
    asio::io_context context;
    asio::ip::tcp::socket socket{context};
    // Kept between replies: a read may take in bytes past the end of one answer, and they belong
    // to the next.
    boost::beast::flat_buffer buffer;

    HttpReply read_reply(bool head) {
        bhttp::response_parser<bhttp::string_body> parser;
        // 64 MiB; a longer body makes the read below throw.
        parser.body_limit(64 * 1024 * 1024);
        // An answer to HEAD can announce a Content-Length without sending a body, and the parser
        // would wait for it.
        parser.skip(head);
        bhttp::read(socket, buffer, parser);
        const auto& message = parser.get();
        HttpReply reply;
        reply.status = message.result_int();
        for (const auto& field : message) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            reply.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        reply.body = message.body();
        return reply;
    }
};

// The comparison is exact and stored names are lower case, so `name` must be too: "Content-Type"
// finds nothing.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::size_t HttpReply::header_count(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(),
                         [&](const auto& header) { return header.first == name; });
}

HttpClient::HttpClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect({asio::ip::address_v4::loopback(), port});
    // A server that never answers fails the test instead of hanging it.
    const timeval timeout{20, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;

HttpReply HttpClient::send(std::string_view method, std::string_view target,
                           const HeaderList& headers, std::string body, unsigned version) {
    bhttp::request<bhttp::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(version);
    request.set(bhttp::field::host, "127.0.0.1");
    // `insert` adds beside an existing field, so a repeated name goes out as repeated lines.
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = std::move(body);
    // An empty POST still states a length of 0; other requests without a body get no length.
    if (!request.body().empty() || method == "POST") request.prepare_payload();
    bhttp::write(impl_->socket, request);
    return impl_->read_reply(method == "HEAD");
}

HttpReply HttpClient::send_raw(std::string_view bytes, bool head) {
    asio::write(impl_->socket, asio::buffer(bytes));
    return impl_->read_reply(head);
}

void HttpClient::send_raw_only(std::string_view bytes) {
    asio::write(impl_->socket, asio::buffer(bytes));
}

bool HttpClient::closed_by_peer() {
    char byte = 0;
    boost::system::error_code ec;
    const timeval timeout{2, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    impl_->socket.read_some(asio::buffer(&byte, 1), ec);
    // A byte that arrives instead means the connection is open, and that byte is consumed.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const HeaderList& headers, std::string body) {
    return HttpClient(port).send(method, target, headers, std::move(body));
}
