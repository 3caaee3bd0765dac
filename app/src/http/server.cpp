#include "http/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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
#include "os/deadline.h"
#include "os/runtime.h"
#include "sigpipe_guard.h"
#include "text.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
/// The most one sendfile(2) call sends; after a chunk that the socket took whole, the connection
/// lets the other connections of its worker run.
constexpr std::size_t kSendfileChunk = 2 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::string_view kBodyBufferPrefix = "Failed to buffer the request body: ";
/// What a connection buffers besides body data (request head, chunk lines, trailers, pipelined
/// requests): reading more than this is a failed request.
constexpr std::size_t kReadBufferLimit = 64 * 1024;

/// A connection's socket, bound to the worker context it was accepted on.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using RequestParser = bhttp::request_parser<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

/// The connection's time limit for its client: whatever the server waits for from the client
/// must come within `limit`, else the connection is ended.
struct ClientWatch {
    ClientWatch(Socket& socket, Clock::duration limit)
        : limit(limit), deadline(socket.get_executor(), [&socket] {
              // Shutting down as well as cancelling: a read that completed in this same turn is
              // followed by another, which must fail too.
              error_code ignored;
              socket.cancel(ignored);
              socket.shutdown(tcp::socket::shutdown_both, ignored);
          }) {}

    /// The client must send what the server waits for now within the connection's limit.
    void expect() { deadline.expires_after(limit); }
    void expect_within(Clock::duration within) { deadline.expires_after(within); }
    /// The client owes nothing while its request is answered.
    void satisfied() { deadline.clear(); }

    Clock::duration limit;
    Deadline deadline;
};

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
    // A value never ends the line early, whatever a handler put into it. (A plain loop: a set of
    // three characters costs find_first_of a memchr per byte, on every header of every answer.)
    std::size_t kept = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\r' && c != '\n' && c != '\0') continue;
        head += value.substr(kept, i - kept);
        kept = i + 1;
    }
    head += value.substr(kept);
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

/// sendfile(2) knows no MSG_NOSIGNAL, and SIGPIPE's default ends the program: the call runs with
/// SIGPIPE blocked on this thread, and a SIGPIPE it raised (a client that is gone) is taken back.
ssize_t sendfile_without_sigpipe(int socket, int file, off_t& offset, std::size_t count) {
    const SigpipeGuard guard;
    ssize_t sent;
    do {
        sent = ::sendfile(socket, file, &offset, count);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

/// Sends the file's bytes from the page cache with sendfile(2) whenever the socket has room, and
/// waits for room on the connection's own thread. Returns false when the connection must end:
/// the client is gone, or the file shrank or failed mid-way, so the answer cannot be whole.
asio::awaitable<bool> send_file(Socket& socket, const FileBody& file) {
    const auto size = static_cast<off_t>(file.size());
    for (off_t offset = 0; offset < size;) {
        const auto count = static_cast<std::size_t>(std::min<off_t>(kSendfileChunk, size - offset));
        const ssize_t sent =
            sendfile_without_sigpipe(socket.native_handle(), file.fd().get(), offset, count);
        if (sent == 0) co_return false;  // the file ends early
        if (sent < 0 && errno != EAGAIN) co_return false;
        if (offset == size) break;
        if (sent == static_cast<ssize_t>(count)) {
            // The socket may take more: let the worker's other connections run first.
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
        } else {
            // The socket is full (or the file ended, which the next call tells).
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
            if (ec) co_return false;
        }
    }
    co_return true;
}

/// Sends the answer; for HEAD only its headers. Returns false when the connection must end.
asio::awaitable<bool> write_response(Socket& socket, unsigned version, bool keep_alive, bool head,
                                     const Response& response) {
    const std::string header_block = response_head(response, version, keep_alive);
    if (head || response.file) {
        if (!co_await write_all(socket, asio::const_buffer(asio::buffer(header_block)))) {
            co_return false;
        }
        if (head || !response.file) co_return true;
        co_return co_await send_file(socket, *response.file);
    }
    const std::array buffers{asio::const_buffer(asio::buffer(header_block)),
                             asio::const_buffer(asio::buffer(response.body))};
    co_return co_await write_all(socket, buffers);
}

bool expects_continue(const bhttp::request<bhttp::string_body>& message) {
    return message.version() >= 11 && ascii_iequals(message[bhttp::field::expect], "100-continue");
}

/// Reads the rest of the message (the body) into the parser, within its body limit and the
/// client's deadline.
asio::awaitable<error_code> read_body(Socket& socket, boost::beast::flat_buffer& buffer,
                                      RequestParser& parser, ClientWatch& watch) {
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
    watch.expect();
    auto [ec, read] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
    watch.satisfied();
    co_return ec;
}

/// Routes one request and runs its handler. Clears `keep_alive` when the rest of the request
/// could not be read.
asio::awaitable<Response> answer(const Router& router, Request& request, Socket& socket,
                                 boost::beast::flat_buffer& buffer, RequestParser& parser,
                                 ClientWatch& watch, bool& keep_alive) {
    const CrossOriginLayer& cross_origin = router.cross_origin();
    if (request.method == Method::Options) co_return cross_origin.preflight(request);

    RouteMatch match = router.match(request.method, request.path);
    if (!match.route) co_return std::move(match.rejection);
    request.path_params = std::move(match.params);

    if (match.route->body == BodyKind::Json) {
        if (auto rejection = json_content_type_rejection(request)) co_return std::move(*rejection);
        if (error_code ec = co_await read_body(socket, buffer, parser, watch)) {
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
asio::awaitable<void> linger_and_close(Socket& socket, ClientWatch& watch) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    watch.expect_within(kLingerTime);
    std::vector<char> sink(64 * 1024);
    for (std::size_t dropped = 0; !ec && dropped < kLingerBytes;) {
        std::size_t read = 0;
        std::tie(ec, read) = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        dropped += read;
    }
    watch.satisfied();
}

/// Whether the head leaves the body's length or the target's host in doubt (RFC 9112): a
/// transfer coding that does not end in "chunked", one on HTTP/1.0, or an HTTP/1.1 request
/// without exactly one Host. Such a body must never be read as the next request.
bool is_ambiguous(const RequestParser& parser) {
    const auto& message = parser.get();
    if (message.count(bhttp::field::transfer_encoding) != 0 &&
        (message.version() < 11 || !parser.chunked())) {
        return true;
    }
    return message.version() >= 11 && message.count(bhttp::field::host) != 1;
}

/// Counts the open connections of one server; a connection holds one share while it lives.
struct ConnectionCount {
    std::atomic<std::size_t> open{0};
};

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                       asio::thread_pool& blocking_pool,
                                       std::shared_ptr<ConnectionCount> count,
                                       Clock::duration client_deadline) {
    boost::beast::flat_buffer buffer(kReadBufferLimit);
    bool unread_input = false;
    error_code ignored;
    socket.non_blocking(true, ignored);  // for the direct writes of `write_all` and `send_file`
    ClientWatch watch(socket, client_deadline);
    try {
        while (true) {
            RequestParser parser;
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            watch.expect();
            auto [ec, read] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
            watch.satisfied();
            if (!ec && is_ambiguous(parser)) {
                co_await reject_malformed(socket, bhttp::error::bad_transfer_encoding);
                unread_input = true;
                break;
            }
            if (ec) {
                if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                    ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                    co_await reject_malformed(socket, ec);
                    unread_input = true;
                }
                break;
            }
            Request request = request_view(parser.get(), blocking_pool);
            bool keep_alive = parser.get().keep_alive();
            const bool head = request.method == Method::Head;

            Response response =
                co_await answer(*router, request, socket, buffer, parser, watch, keep_alive);
            if (request.method != Method::Options) router->cross_origin().apply(request, response);

            // A body nobody read is skipped, so the next request on the connection can be read.
            if (keep_alive && !parser.is_done()) {
                keep_alive = !expects_continue(parser.get()) &&
                             !co_await read_body(socket, buffer, parser, watch);
            }
            const bool written =
                co_await write_response(socket, parser.get().version(), keep_alive, head, response);
            if (!written || !keep_alive) {
                unread_input = written && !parser.is_done();
                break;
            }
        }
    } catch (const std::exception&) {
        // A handler that fails ends its connection without an answer; the server goes on.
    }
    if (unread_input) co_await linger_and_close(socket, watch);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    count->open.fetch_sub(1, std::memory_order_relaxed);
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

/// The connections a server may hold at once when its limits name no number.
std::size_t default_max_connections(std::size_t descriptor_limit) {
    if (descriptor_limit > 2 * kReservedDescriptors) return descriptor_limit - kReservedDescriptors;
    return descriptor_limit / 2;
}

}  // namespace

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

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
                                  std::shared_ptr<const Router> router, ServerLimits limits) {
    const std::size_t descriptor_limit = raise_descriptor_limit();
    const std::size_t max_connections = limits.max_connections != 0
                                            ? limits.max_connections
                                            : default_max_connections(descriptor_limit);
    const auto count = std::make_shared<ConnectionCount>();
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
        if (count->open.fetch_add(1, std::memory_order_relaxed) >= max_connections) {
            // Full: the descriptors left belong to the rest of the program.
            count->open.fetch_sub(1, std::memory_order_relaxed);
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(context,
                       serve_connection(std::move(socket), router, runtime.blocking_pool(), count,
                                        limits.client_deadline),
                       asio::detached);
    }
}

}  // namespace http
