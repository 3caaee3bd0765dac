#include "http/server.h"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <vector>

#include "http/extractors.h"
#include "http/router.h"
#include "runtime.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFileChunkBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::string_view kBodyBufferPrefix = "Failed to buffer the request body: ";

/// A connection's socket, bound to the worker context it was accepted on.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

Method method_of(bhttp::verb verb) {
    switch (verb) {
        case bhttp::verb::get:
            return Method::Get;
        case bhttp::verb::head:
            return Method::Head;
        case bhttp::verb::post:
            return Method::Post;
        case bhttp::verb::options:
            return Method::Options;
        default:
            return Method::Other;
    }
}

Request request_view(const bhttp::request<bhttp::string_body>& message,
                     asio::thread_pool& blocking_pool) {
    Request request;
    request.method = method_of(message.method());
    std::tie(request.path, request.query) = split_target(message.target());
    request.headers.reserve(16);
    for (const auto& field : message) {
        request.headers.push_back({field.name_string(), field.value()});
    }
    request.blocking_pool = &blocking_pool;
    return request;
}

void append_field(std::string& head, std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    // A value never ends the line early, whatever a handler put into it.
    static constexpr std::string_view kLineBreaking("\r\n\0", 3);
    for (auto end = value.find_first_of(kLineBreaking); end != std::string_view::npos;
         end = value.find_first_of(kLineBreaking)) {
        head += value.substr(0, end);
        value.remove_prefix(end + 1);
    }
    head += value;
    head += "\r\n";
}

/// The status line and the header block of an answer.
std::string response_head(const Response& response, unsigned version, bool keep_alive) {
    std::string head;
    head.reserve(256);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
    head += "\r\n";
    if (!response.content_type.empty()) append_field(head, "content-type", response.content_type);
    for (const auto& [name, value] : response.headers) append_field(head, name, value);
    if (keep_alive && version == 10) append_field(head, "connection", "keep-alive");
    if (!keep_alive && version != 10) append_field(head, "connection", "close");
    append_field(head, "content-length", std::to_string(response.content_length()));
    head += "\r\n";
    return head;
}

/// Writes all of `buffers`: straight away when the socket takes them (the common case, which
/// saves a round through the event loop), else by waiting for room.
template <class Buffers>
asio::awaitable<bool> write_all(Socket& socket, const Buffers& buffers) {
    error_code ec;
    const std::size_t sent = socket.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (sent == asio::buffer_size(buffers)) co_return true;
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    auto [error, written] = co_await asio::async_write(socket, rest, use_tuple);
    co_return !error;
}

/// Sends the answer; for HEAD only its headers. Returns false when the connection must end.
asio::awaitable<bool> write_response(Socket& socket, unsigned version, bool keep_alive, bool head,
                                     Response& response, asio::thread_pool& blocking_pool) {
    const std::string header_block = response_head(response, version, keep_alive);
    if (head || response.file) {
        if (!co_await write_all(socket, asio::const_buffer(asio::buffer(header_block)))) {
            co_return false;
        }
        if (head || !response.file) co_return true;
    } else {
        const std::array buffers{asio::const_buffer(asio::buffer(header_block)),
                                 asio::const_buffer(asio::buffer(response.body))};
        co_return co_await write_all(socket, buffers);
    }

    // The file's bytes, read on the blocking pool a chunk at a time.
    const FileBody& file = *response.file;
    std::vector<char> chunk(std::min<std::uint64_t>(kFileChunkBytes, file.size()));
    for (std::uint64_t offset = 0; offset < file.size();) {
        const std::size_t wanted = std::min<std::uint64_t>(chunk.size(), file.size() - offset);
        const ssize_t got = co_await run_blocking(blocking_pool, [&] {
            return ::pread(file.fd(), chunk.data(), wanted, static_cast<off_t>(offset));
        });
        // A file that shrank or failed mid-way cannot be answered any more: end the connection.
        if (got <= 0) co_return false;
        if (!co_await write_all(socket,
                                asio::const_buffer(chunk.data(), static_cast<std::size_t>(got)))) {
            co_return false;
        }
        offset += static_cast<std::uint64_t>(got);
    }
    co_return true;
}

bool expects_continue(const bhttp::request<bhttp::string_body>& message) {
    return message.version() >= 11 && iequals(message[bhttp::field::expect], "100-continue");
}

/// Reads the rest of the message (the body) into the parser, within its body limit.
asio::awaitable<error_code> read_body(Socket& socket, boost::beast::flat_buffer& buffer,
                                      RequestParser& parser) {
    if (parser.is_done()) co_return error_code{};
    // The limit applies from here on; a body that announces a greater length is refused unread.
    parser.body_limit(kBodyLimit);
    if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
        co_return bhttp::error::body_limit;
    }
    if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(kContinue), use_tuple);
        if (ec) co_return ec;
    }
    auto [ec, read] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
    co_return ec;
}

/// Routes one request and runs its handler. Clears `keep_alive` when the rest of the request
/// could not be read.
asio::awaitable<Response> answer(const Router& router, Request& request, Socket& socket,
                                 boost::beast::flat_buffer& buffer, RequestParser& parser,
                                 bool& keep_alive) {
    const CrossOriginLayer& cross_origin = router.cross_origin();
    if (request.method == Method::Options) co_return cross_origin.preflight(request);

    RouteMatch match = router.match(request.method, request.path);
    if (!match.route) co_return std::move(match.rejection);
    request.path_params = std::move(match.params);

    if (match.route->body == BodyKind::Json) {
        if (auto rejection = json_content_type_rejection(request)) co_return std::move(*rejection);
        if (error_code ec = co_await read_body(socket, buffer, parser)) {
            keep_alive = false;
            if (ec == bhttp::error::body_limit) {
                co_return Response::text(413,
                                         std::string(kBodyBufferPrefix) + "length limit exceeded");
            }
            co_return Response::text(400, std::string(kBodyBufferPrefix) + ec.message());
        }
        request.body = std::move(parser.get().body());
    }
    co_return co_await match.route->handler(request);
}

/// Answers a request that could not be parsed and ends the connection.
asio::awaitable<void> reject_malformed(Socket& socket, const error_code& ec) {
    const bool too_large = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
    const std::string head = response_head(Response::empty(too_large ? 431 : 400), 11, false);
    co_await write_all(socket, asio::const_buffer(asio::buffer(head)));
}

/// Ends a connection whose request was not read to its end: stops sending, then reads and drops
/// what the client still sends for a while, so the answer is not lost to a reset.
asio::awaitable<void> linger_and_close(Socket& socket) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer deadline(socket.get_executor(), kLingerTime);
    deadline.async_wait([&socket](const error_code& waited) {
        if (!waited) socket.cancel();
    });
    std::vector<char> sink(64 * 1024);
    for (std::size_t dropped = 0; !ec && dropped < kLingerBytes;) {
        std::size_t read = 0;
        std::tie(ec, read) = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        dropped += read;
    }
    deadline.cancel();
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                       asio::thread_pool& blocking_pool) {
    boost::beast::flat_buffer buffer;
    bool unread_input = false;
    error_code ignored;
    socket.non_blocking(true, ignored);  // for the direct writes of `write_all`
    try {
        while (true) {
            RequestParser parser;
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            auto [ec, read] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
            if (ec) {
                if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                    ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                    co_await reject_malformed(socket, ec);
                }
                break;
            }
            Request request = request_view(parser.get(), blocking_pool);
            bool keep_alive = parser.get().keep_alive();
            const bool head = request.method == Method::Head;

            Response response =
                co_await answer(*router, request, socket, buffer, parser, keep_alive);
            if (request.method != Method::Options) router->cross_origin().apply(request, response);

            // A body nobody read is skipped, so the next request on the connection can be read.
            if (keep_alive && !parser.is_done()) {
                keep_alive =
                    !expects_continue(parser.get()) && !co_await read_body(socket, buffer, parser);
            }
            const bool written = co_await write_response(socket, parser.get().version(), keep_alive,
                                                         head, response, blocking_pool);
            if (!written || !keep_alive) {
                unread_input = written && !parser.is_done();
                break;
            }
        }
    } catch (const std::exception&) {
        // A handler that fails ends its connection without an answer; the server goes on.
    }
    if (unread_input) co_await linger_and_close(socket);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

bool is_resource_error(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

std::expected<tcp::acceptor, error_code> bind_listener(asio::io_context& context,
                                                       const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(context);
    error_code ec;
    if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec);
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
        return std::unexpected(ec);
    }
    if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec);
    if (acceptor.listen(kListenBacklog, ec); ec) return std::unexpected(ec);
    return acceptor;
}

asio::awaitable<error_code> serve(tcp::acceptor& acceptor, AsyncRuntime& runtime,
                                  std::shared_ptr<const Router> router) {
    while (true) {
        asio::io_context& context = runtime.next_context();
        auto [ec, socket] = co_await acceptor.async_accept(context, use_tuple);
        if (ec) {
            if (is_connection_error(ec)) continue;
            if (is_resource_error(ec)) {
                // Out of descriptors or memory: wait for connections to end, then go on.
                asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            co_return ec;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(context,
                       serve_connection(std::move(socket), router, runtime.blocking_pool()),
                       asio::detached);
    }
}

}  // namespace http
