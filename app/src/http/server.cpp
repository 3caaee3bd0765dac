#include "http/server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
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
constexpr std::size_t kFileChunkBytes = 256 * 1024;
constexpr std::string_view kBodyBufferPrefix = "Failed to buffer the request body: ";

/// A connection's socket, bound to the worker context it was accepted on.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

Method method_of(bhttp::verb verb) {
    switch (verb) {
        case bhttp::verb::get: return Method::Get;
        case bhttp::verb::head: return Method::Head;
        case bhttp::verb::post: return Method::Post;
        case bhttp::verb::options: return Method::Options;
        default: return Method::Other;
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

template <class Message>
void set_fields(Message& out, const Response& response, bool keep_alive) {
    if (!response.content_type.empty()) out.set(bhttp::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) out.insert(name, value);
    out.keep_alive(keep_alive);
}

/// Sends the answer; for HEAD only its headers. Returns false when the connection must end.
asio::awaitable<bool> write_response(Socket& socket, unsigned version, bool keep_alive,
                                     bool head, Response& response,
                                     asio::thread_pool& blocking_pool) {
    if (!head && !response.file) {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status),
                                                version};
        set_fields(out, response, keep_alive);
        out.body() = std::move(response.body);
        out.prepare_payload();
        auto [ec, written] = co_await bhttp::async_write(socket, out, use_tuple);
        co_return !ec;
    }

    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
    set_fields(out, response, keep_alive);
    out.content_length(response.content_length());
    if (auto [ec, written] = co_await bhttp::async_write(socket, out, use_tuple); ec) {
        co_return false;
    }
    if (head || !response.file) co_return true;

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
        auto [ec, written] = co_await asio::async_write(
            socket, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), use_tuple);
        if (ec) co_return false;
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
    if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(kContinue), use_tuple);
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
                co_return Response::text(413, std::string(kBodyBufferPrefix) +
                                                  "length limit exceeded");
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
    bhttp::response<bhttp::empty_body> out{
        too_large ? bhttp::status::request_header_fields_too_large : bhttp::status::bad_request,
        11};
    out.keep_alive(false);
    out.content_length(0);
    co_await bhttp::async_write(socket, out, use_tuple);
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                       asio::thread_pool& blocking_pool) {
    boost::beast::flat_buffer buffer;
    try {
        while (true) {
            RequestParser parser;
            parser.body_limit(kBodyLimit);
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
                keep_alive = !expects_continue(parser.get()) &&
                             !co_await read_body(socket, buffer, parser);
            }
            if (!co_await write_response(socket, parser.get().version(), keep_alive, head,
                                         response, blocking_pool) ||
                !keep_alive) {
                break;
            }
        }
    } catch (const std::exception&) {
        // A handler that fails ends its connection without an answer; the server goes on.
    }
    error_code ignored;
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
