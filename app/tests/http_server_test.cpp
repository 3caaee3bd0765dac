/*
 * Runs the HTTP server with a few test routes and checks what clients see on the wire: statuses,
 * headers, bodies, and whether the connection stays open. TestRoutes builds the router and holds
 * the state that tests and handlers share, so it has to outlive the ApiTestServer using it.
 * Ordinary requests go through the server's own client; RawClient takes over where a test must
 * control how fast an answer is read or how the connection ends. Two parameterized suites cover
 * refused requests, and the remaining tests cover streaming, blocking work, deadlines, the
 * connection cap and binding.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api_test_server.h"
#include "http/extractors.h"
#include "http/json_reply.h"
#include "http/router.h"
#include "http/server.h"
#include "os/child_process.h"
#include "os/runtime.h"
#include "temp_dir.h"

namespace {

// The one origin that test_cross_origin lists. An answer names it in access-control-allow-origin
// only when the request sent exactly this text.
constexpr const char* kListed = "http://listed.test";

struct Note {
    std::string text;
    std::optional<std::string> tag;
};
// The order of the fields matters: a body may also be an array, whose elements fill them in turn,
// so ["big",null] gives text "big" and no tag. A missing text is refused with 422, while tag may
// be absent or null.
const http::RecordSchema<Note> kNote{
    "Note", {http::field("text", &Note::text), http::field("tag", &Note::tag)}};

struct Filter {
    std::optional<std::string> kind;
};
const http::RecordSchema<Filter> kFilter{"Filter", {http::field("kind", &Filter::kind)}};

http::CrossOriginLayer test_cross_origin() {
    return http::CrossOriginLayer({{kListed}, "GET,POST", "content-type,origin", "origin, other"});
}

// The path parameter is examined before the query, so a request wrong in both is answered for its
// path. ParameterNotUtf8 relies on this order: its query also repeats `kind`.
boost::asio::awaitable<http::Response> item(const http::Request& request) {
    auto id = http::path_param(request, "id");
    if (!id) co_return std::move(id.error());
    auto filter = http::query(request, kFilter);
    if (!filter) co_return std::move(filter.error());
    // The ordered type keeps id ahead of kind, which the tests compare as text. Without a kind in
    // the query the key stays, with the value null.
    nlohmann::ordered_json reply{{"id", *id}, {"kind", nullptr}};
    if (filter->kind) reply["kind"] = *filter->kind;
    co_return http::json_reply(reply);
}

// Joins text and tag with a slash so that one string shows both: "a/t" with a tag, "a/-" without
// one. The status 201 tells an accepted note from the 200 of the other routes.
boost::asio::awaitable<http::Response> note(const http::Request& request) {
    auto payload = http::json_body(request, kNote);
    if (!payload) co_return std::move(payload.error());
    co_return http::Response::text(201, payload->text + "/" + payload->tag.value_or("-"));
}

/// A router exercising every kind of route and answer.
struct TestRoutes {
    // Read by the "/file" handler at each request, so a test can set, replace or remove the file
    // while the server runs.
    std::filesystem::path file;
    // Fulfilled by the test to let "/slow" finish. It must be declared before slow_released, whose
    // initializer takes its future, and that can be done only once.
    std::promise<void> release_slow;
    std::shared_future<void> slow_released = release_slow.get_future().share();
    // Written on a server thread and read by the test, hence atomic.
    std::atomic<bool> same_thread_after_blocking{false};

    // Several handlers capture `this`, so the object must stay where it is for as long as the
    // server can run them.
    std::shared_ptr<const http::Router> router() {
        auto router = std::make_shared<http::Router>(test_cross_origin());
        router->get("/items/:id", item);
        router->post_json("/notes", note);
        // This handler never extracts the body, so a POST with 1000 bytes still reports "body
        // seen: 0".
        router->post("/plain",
                     [](const http::Request& request) -> boost::asio::awaitable<http::Response> {
                         co_return http::Response::text(
                             200, "body seen: " + std::to_string(request.body.size()));
                     });
        // The file is opened on the blocking pool, away from the worker thread. A failed open
        // becomes a 500 whose body is the system's error text.
        router->get("/file",
                    [this](const http::Request& request) -> boost::asio::awaitable<http::Response> {
                        auto opened = co_await run_blocking(
                            *request.blocking_pool, [this] { return http::FileBody::open(file); });
                        if (!opened) co_return http::Response::text(500, opened.error().message());
                        co_return http::Response::file_body(std::move(*opened), "audio/wav");
                    });
        // Occupies a pool thread until the test releases it. The thread ids taken on both sides of
        // the wait show whether the coroutine resumes on the worker it left.
        router->get("/slow",
                    [this](const http::Request& request) -> boost::asio::awaitable<http::Response> {
                        const auto before = std::this_thread::get_id();
                        co_await run_blocking(*request.blocking_pool,
                                              [this] { slow_released.wait(); });
                        same_thread_after_blocking = std::this_thread::get_id() == before;
                        co_return http::Response::text(200, "slow done");
                    });
        // Puts a line break inside a header value; written out as it stands, it would start a
        // header named x-injected.
        router->get("/injected",
                    [](const http::Request&) -> boost::asio::awaitable<http::Response> {
                        auto response = http::Response::json("{}");
                        response.content_type = "application/json\r\nx-injected: 1";
                        co_return response;
                    });
        // The co_return is never reached but makes the lambda a coroutine. Without it the
        // exception would leave the call itself instead of being raised when the result is
        // awaited.
        router->get("/fails", [](const http::Request&) -> boost::asio::awaitable<http::Response> {
            throw std::runtime_error("handler failed");
            co_return http::Response::empty(200);
        });
        return router;
    }
};

// Members are built in order and destroyed in reverse: routes must come first, because the server
// is made from its router and its handlers use it until the server is gone.
class HttpServerTest : public testing::Test {
  protected:
    TestRoutes routes;
    ApiTestServer server{routes.router()};
};

const HeaderList kJson = {{"content-type", "application/json"}};

// A request and the answer expected for it. An empty optional means that the header must be
// absent, not that it goes unchecked; `allow` has a default because only the 405 cases carry it.
struct FrameworkAnswer {
    std::string name;
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    unsigned status;
    std::string answer;
    std::optional<std::string> content_type;
    std::optional<std::string> allow = std::nullopt;

    // GoogleTest calls this to print a parameter. The name alone keeps a failure readable, since
    // one case has a body longer than kBodyLimit.
    friend void PrintTo(const FrameworkAnswer& param, std::ostream* out) { *out << param.name; }
};

class FrameworkAnswers : public HttpServerTest,
                         public testing::WithParamInterface<FrameworkAnswer> {};

TEST_P(FrameworkAnswers, AreGivenBeforeAnyHandlerRuns) {
    const auto& param = GetParam();
    HeaderList headers = param.headers;
    // Each case is sent from the listed origin, so the cross-origin headers can be expected even
    // on refusals such as 404 and 413.
    headers.emplace_back("origin", kListed);
    auto reply = server.send(param.method, param.target, headers, param.body);
    EXPECT_EQ(reply.status, param.status);
    EXPECT_EQ(reply.body, param.answer);
    EXPECT_EQ(reply.header("content-type"), param.content_type);
    EXPECT_EQ(reply.header("allow"), param.allow);
    // The cross-origin layer marks every kind of answer.
    EXPECT_EQ(reply.header("access-control-allow-origin"), kListed);
    EXPECT_EQ(reply.header("vary"), "origin, other");
}

const std::string kText = "text/plain; charset=utf-8";
const std::string kUnsupported = "Expected request with `Content-Type: application/json`";

// The columns in the messages count bytes from 1. In {"tag":"x"} the missing field is noticed at
// the closing brace, column 11; in {"text":1} the wrong value stands at column 9; ["a"] ends at
// column 5. TooLong is a single byte over the limit and all blanks, so its 413 shows that the
// length is judged before the text is parsed.
INSTANTIATE_TEST_SUITE_P(
    HttpServer, FrameworkAnswers,
    testing::Values(
        FrameworkAnswer{"NoRoute", "GET", "/nothing", {}, "", 404, "", std::nullopt},
        FrameworkAnswer{"TrailingSlash", "GET", "/items/1/", {}, "", 404, "", std::nullopt},
        FrameworkAnswer{"EmptyParameter", "GET", "/items/", {}, "", 404, "", std::nullopt},
        FrameworkAnswer{"PathInCapitals", "GET", "/ITEMS/1", {}, "", 404, "", std::nullopt},
        FrameworkAnswer{
            "OtherMethodOnGetRoute", "PUT", "/items/1", {}, "", 405, "", std::nullopt, "GET,HEAD"},
        FrameworkAnswer{"GetOnPostRoute", "GET", "/plain", {}, "", 405, "", std::nullopt, "POST"},
        FrameworkAnswer{
            "NoContentType", "POST", "/notes", {}, R"({"text":"a"})", 415, kUnsupported, kText},
        FrameworkAnswer{"NotJsonContentType",
                        "POST",
                        "/notes",
                        {{"content-type", "text/plain"}},
                        R"({"text":"a"})",
                        415,
                        kUnsupported,
                        kText},
        FrameworkAnswer{"JsonWithoutSubtype",
                        "POST",
                        "/notes",
                        {{"content-type", "application/"}},
                        R"({"text":"a"})",
                        415,
                        kUnsupported,
                        kText},
        FrameworkAnswer{"OnlyAnOpeningBrace",
                        "POST",
                        "/notes",
                        {{"content-type", "application/json; charset=utf-8"}},
                        "{",
                        400,
                        "Failed to parse the request body as JSON: EOF while parsing an object "
                        "at line 1 column 1",
                        kText},
        FrameworkAnswer{"MissingKey", "POST", "/notes", kJson, R"({"tag":"x"})", 422,
                        "Failed to deserialize the JSON body into the target type: missing "
                        "field `text` at line 1 column 11",
                        kText},
        FrameworkAnswer{"WrongType", "POST", "/notes", kJson, R"({"text":1})", 422,
                        "Failed to deserialize the JSON body into the target type: text: "
                        "invalid type: integer `1`, expected a string at line 1 column 9",
                        kText},
        FrameworkAnswer{"TooFewElements", "POST", "/notes", kJson, R"(["a"])", 422,
                        "Failed to deserialize the JSON body into the target type: invalid "
                        "length 1, expected struct Note with 2 elements at line 1 column 5",
                        kText},
        FrameworkAnswer{"TooLong", "POST", "/notes", kJson, std::string(http::kBodyLimit + 1, ' '),
                        413, "Failed to buffer the request body: length limit exceeded", kText},
        FrameworkAnswer{"QueryKeyTwice",
                        "GET",
                        "/items/1?kind=a&kind=b",
                        {},
                        "",
                        400,
                        "Failed to deserialize query string: duplicate field `kind`",
                        kText},
        FrameworkAnswer{"ParameterNotUtf8",
                        "GET",
                        "/items/%FF?kind=a&kind=b",
                        {},
                        "",
                        400,
                        "Invalid URL: Invalid UTF-8 in `id`",
                        kText}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServerTest, ReadsJsonBodiesOfEveryJsonMediaTypeUpToTheLimit) {
    // The media type matches in any letter case and with a +json suffix. The body below also
    // carries text after its JSON value, which is ignored.
    const HeaderList vendor = {{"content-type", "Application/Vnd.Nuvelta+JSON"}};
    EXPECT_EQ(server.send("POST", "/notes", vendor, R"({"text":"a","tag":"t"} rest)").body, "a/t");
    // Exactly the limit is read: blanks after the value are not examined.
    std::string body = R"(["big",null])";
    // Pads the value with blanks to exactly kBodyLimit bytes. One byte more is the TooLong case,
    // answered with 413.
    body.resize(http::kBodyLimit, ' ');
    auto reply = server.send("POST", "/notes", kJson, body);
    EXPECT_EQ(reply.status, 201u);
    EXPECT_EQ(reply.body, "big/-");
}

TEST_F(HttpServerTest, DecodesPathParametersAndQueries) {
    // A plus sign stays a plus in the path but means a blank in the query, while percent escapes
    // are decoded in both: %C3%A9 becomes é and %21 an exclamation mark. The key `other` is not in
    // kFilter and is ignored.
    auto reply = server.send("GET", "/items/a%20b+c%C3%A9?kind=x+y%21&other=1");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"id":"a b+cé","kind":"x y!"})");
}

TEST_F(HttpServerTest, MarksAnswersOnlyForListedOrigins) {
    // Near misses of the listed origin: a trailing slash, capitals, another host. The comparison
    // is exact, so none is marked. The vary header is still sent, because the answer depends on
    // the origin even when it is refused.
    for (const std::string origin : {"http://listed.test/", "http://LISTED.test", "http://other"}) {
        auto reply = server.send("GET", "/items/1", {{"origin", origin}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_FALSE(reply.header("access-control-allow-origin")) << origin;
        EXPECT_EQ(reply.header("vary"), "origin, other");
    }
}

TEST_F(HttpServerTest, AnswersOptionsOnAnyPathBeforeRouting) {
    // The second path has no route, so a 200 there shows that OPTIONS is answered without
    // consulting the router, which would give 404.
    for (const std::string target : {"/notes", "/no/such/route"}) {
        auto reply = server.send("OPTIONS", target,
                                 {{"origin", kListed}, {"access-control-request-method", "POST"}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-origin"), kListed);
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type,origin");
        EXPECT_EQ(reply.header("vary"), "origin, other");
        // Guards against the header being added twice, once for the preflight and once for
        // ordinary answers.
        EXPECT_EQ(reply.header_count("vary"), 1u);
    }
    // An unlisted origin gets the same 200 and the allowed methods; only the missing
    // access-control-allow-origin tells the browser to refuse.
    auto unlisted = server.send("OPTIONS", "/notes", {{"origin", "http://other"}});
    EXPECT_EQ(unlisted.status, 200u);
    EXPECT_FALSE(unlisted.header("access-control-allow-origin"));
    EXPECT_EQ(unlisted.header("access-control-allow-methods"), "GET,POST");
}

TEST_F(HttpServerTest, AnswersHeadWithTheGetHeadersAndNoBody) {
    auto client = server.client();
    auto get = client.send("GET", "/items/7");
    auto head = client.send("HEAD", "/items/7");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // The length is that of the body GET would send: {"id":"7","kind":null} has 22 bytes, although
    // HEAD sends none of them. Were they sent, the next answer on this connection would be
    // misread.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
    // The connection is still in step.
    EXPECT_EQ(client.send("GET", "/items/8").body, R"({"id":"8","kind":null})");
}

TEST_F(HttpServerTest, KeepsHttp11ConnectionsAndClosesHttp10Ones) {
    auto client = server.client();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.send("GET", "/items/1").status, 200u);
    // A body on a route that takes none is skipped, and the connection goes on.
    EXPECT_EQ(client.send("POST", "/plain", {}, std::string(1000, 'x')).body, "body seen: 0");
    EXPECT_EQ(client.send("GET", "/items/2").status, 200u);

    // The same request as HTTP/1.0 is answered in full, and then the server ends the connection.
    auto old = server.client();
    auto reply = old.send("GET", "/items/1", {}, {}, 10);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(old.closed_by_peer());
}

TEST_F(HttpServerTest, ReadsChunkedBodies) {
    auto client = server.client();
    // The chunks hold 5 and 8 bytes and split the key "text" in the middle, so the body parses
    // only if they are joined first. Together they make {"text":"ch"}, and the missing tag gives
    // "ch/-".
    auto reply = client.send_raw(
        "POST /notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"tex\r\n8\r\nt\":\"ch\"}\r\n0\r\n\r\n");
    EXPECT_EQ(reply.status, 201u);
    EXPECT_EQ(reply.body, "ch/-");
}

TEST_F(HttpServerTest, AnswersMalformedRequestsWith400AndCloses) {
    auto client = server.client();
    // The Host line lacks its colon. After a head it cannot parse, the server cannot know where
    // the next request starts, so the connection must end.
    auto reply = client.send_raw("GET /items/1 HTTP/1.1\r\nHost x\r\n\r\n");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, StreamsFileBodiesWithTheirLength) {
    TempDir dir;
    routes.file = dir / "audio.wav";
    std::string content(700 * 1024, '\0');
    // The pattern repeats every 251 bytes, a length that does not divide evenly into power-of-two
    // blocks, so a block that is skipped or sent twice changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before it is requested.
    std::ofstream(routes.file, std::ios::binary) << content;

    auto client = server.client();
    auto get = client.send("GET", "/file");
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.header("content-type"), "audio/wav");
    EXPECT_EQ(get.header("content-length"), std::to_string(content.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents.
    EXPECT_TRUE(get.body == content);
    auto head = client.send("HEAD", "/file");
    EXPECT_EQ(head.header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(head.body, "");

    // The handler opens the file anew for each request, so the removal shows at once, and the open
    // connection can still carry the error.
    std::filesystem::remove(routes.file);
    auto missing = client.send("GET", "/file");
    EXPECT_EQ(missing.status, 500u);
    EXPECT_EQ(missing.body, "No such file or directory");
}

/// A byte pattern in which every offset is distinguishable.
std::string file_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is
    // (33536 + 1) & 0xff = 1. Blocks misplaced by 64 KiB therefore differ too, which a plain
    // multiple of i would hide.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

/// A client on a plain socket with a small receive buffer, so that the server meets a full socket
/// buffer long before a large file is sent. A read that waits 20 s fails instead of hanging.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Set before connect, because TCP settles the window scaling during the handshake.
        const int receive_buffer = 64 * 1024;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // When it runs out, recv fails and receive() throws, so a stuck server shows as a test
        // failure.
        const timeval timeout{20, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(), "connect");
    }

    /// Sends a GET request and reads the head of its answer.
    std::string get_head(std::string_view target) {
        const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the test program.
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n =
                ::send(fd_.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end;
        // One read may bring the head together with the first body bytes. Whatever follows the
        // blank line stays in pending_, where read_body finds it.
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (receive(64 * 1024) == 0) throw std::runtime_error("closed before the head");
        }
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return head;
    }

    /// Reads body bytes until `wanted` have come or the server closes, resting `pause` after each
    /// read.
    std::string read_body(std::size_t wanted, std::chrono::milliseconds pause = {}) {
        // Bytes left over from the head count first, and each read asks only for what is still
        // missing. When the server closes early the loop ends and the result is shorter than
        // `wanted`; callers must check its size.
        while (pending_.size() < wanted && receive(wanted - pending_.size()) != 0) {
            std::this_thread::sleep_for(pause);
        }
        std::string body = pending_.substr(0, wanted);
        pending_.erase(0, body.size());
        return body;
    }

    /// Whether the server has ended the connection (and sends nothing more).
    bool closed_by_server() {
        // Looks at the socket alone, not at pending_, so the body has to be read first. A byte
        // that does arrive is consumed and gives false, as does a read that times out.
        char byte = 0;
        const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    /// Goes away mid-answer the way a browser may: ends its side, then resets the connection.
    void vanish() {
        ::shutdown(fd_.get(), SHUT_WR);
        // The server takes the end of the request side first (it is left half-open) ...
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // ... then the reset, after which a send that ignored SIGPIPE would raise it.
        const linger reset{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // With lingering on and a time of zero, closing the socket sends a reset and drops unsent
        // data. The client cannot be used afterwards.
        fd_.reset();
    }

  private:
    // Returns 0 when the server has closed, and throws on errors and timeouts. `at_most` must be
    // above zero, since a read of no bytes also returns 0 and would pass for a close; both callers
    // ensure this.
    std::size_t receive(std::size_t at_most) {
        char chunk[64 * 1024];
        const ssize_t n = ::recv(fd_.get(), chunk, std::min(sizeof chunk, at_most), 0);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "recv");
        pending_.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }

    UniqueFd fd_;
    // Bytes received but not yet handed out; get_head and read_body take theirs from the front.
    std::string pending_;
};

// Finds the name only in lower case and at the start of a line, so a longer name ending in it does
// not match. stoull stops at the line break after the digits. Without the header the result is
// empty, which never equals an expected size.
std::optional<std::uint64_t> content_length(std::string_view head) {
    constexpr std::string_view kField = "\r\ncontent-length: ";
    const std::size_t at = head.find(kField);
    if (at == std::string_view::npos) return std::nullopt;
    return std::stoull(std::string(head.substr(at + kField.size())));
}

constexpr std::size_t kMiB = 1024 * 1024;

/// Makes the file that "/file" answers hold `size` bytes of the pattern; returns them.
std::string put_file(TestRoutes& routes, const TempDir& dir, std::size_t size) {
    routes.file = dir / "audio.wav";
    std::string content = file_bytes(size);
    // Truncates what an earlier call wrote, and closes the file before returning, so the next
    // request sees just the new content.
    std::ofstream(routes.file, std::ios::binary | std::ios::trunc) << content;
    return content;
}

/// Files of every length arrive whole, byte for byte, and the connection goes on after them.
TEST_F(HttpServerTest, FileBodiesArriveWholeAndKeepTheConnection) {
    TempDir dir;
    auto client = server.client();
    // An empty file, a single byte, and 41943053 bytes, a size that is no multiple of a
    // power-of-two block and so ends in a partial one.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 40 * kMiB + 13}) {
        SCOPED_TRACE(size);
        const std::string content = put_file(routes, dir, size);
        auto get = client.send("GET", "/file");
        EXPECT_EQ(get.status, 200u);
        EXPECT_EQ(get.header("content-length"), std::to_string(size));
        EXPECT_EQ(get.body.size(), size);
        EXPECT_TRUE(get.body == content);
        // A body longer or shorter than its announced length would leave this answer out of step.
        EXPECT_EQ(client.send("GET", "/items/1").status, 200u);
    }
}

/// A file that ends before its announced length cannot be answered whole: the client gets the
/// bytes the file still has, in place, then the end of the connection.
TEST_F(HttpServerTest, AFileThatShrinksMidwayEndsTheConnectionAfterWhatItStillHas) {
    TempDir dir;
    const std::string content = put_file(routes, dir, 48 * kMiB);

    RawClient client(server.port());
    EXPECT_EQ(content_length(client.get_head("/file")), content.size());
    // Shows that the answer is under way before the file shrinks; the server already has it open
    // and has announced 48 MiB.
    std::string body = client.read_body(kMiB);
    // Far beyond what the socket buffers can hold, so the server has not sent it yet.
    const std::size_t kept = 24 * kMiB;
    std::filesystem::resize_file(routes.file, kept);
    // Asks for more than can come, so the read ends only at the close. With the first 1 MiB,
    // another 23 MiB must arrive to make up the 24 MiB kept.
    body += client.read_body(content.size());
    EXPECT_EQ(body.size(), kept);
    EXPECT_TRUE(body == content.substr(0, kept));
    EXPECT_TRUE(client.closed_by_server());
}

/// A download whose client does not read waits without its worker: the other connections of that
/// worker are served meanwhile.
TEST(HttpServer, ADownloadThatWaitsForItsClientHoldsUpNoOtherConnection) {
    TestRoutes routes;
    // With a single worker, a download that held its thread would leave nobody to serve the
    // request below.
    ApiTestServer server{routes.router(), 1};
    TempDir dir;
    const std::string content = put_file(routes, dir, 32 * kMiB);

    RawClient download(server.port());
    EXPECT_EQ(content_length(download.get_head("/file")), content.size());
    // Must be answered while most of the 32 MiB is still waiting for the client. The read after it
    // shows that the paused download then resumes and completes.
    EXPECT_EQ(server.send("GET", "/items/1").status, 200u);
    EXPECT_TRUE(download.read_body(content.size()) == content);
}

/// A client that goes away mid-download ends only its own connection; the server (whose SIGPIPE
/// is at its default, as in the program) goes on.
TEST(HttpServer, AClientThatGoesAwayMidDownloadEndsOnlyItsConnection) {
    TestRoutes routes;
    // One connection at a time: the next one is served only once the vanished one has ended.
    ApiTestServer server{routes.router(), 1, http::ServerLimits{.max_connections = 1}};
    TempDir dir;
    put_file(routes, dir, 32 * kMiB);

    // std::signal returns the previous handler, so this also checks that nothing, the server
    // included, had set SIGPIPE to be ignored.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    for (int round = 0; round < 3; ++round) {
        RawClient download(server.port());
        EXPECT_EQ(content_length(download.get_head("/file")), 32 * kMiB);
        // Takes only a small part of the 32 MiB, so the server is still sending when the client
        // vanishes.
        download.read_body(64 * 1024);
        download.vanish();

        std::optional<unsigned> status;
        // Tries for at least 10 s, 200 times with 50 ms between. If no attempt gets through,
        // `status` stays empty and the expectation below fails.
        for (int attempt = 0; attempt < 200 && !status; ++attempt) {
            try {
                status = server.send("GET", "/items/1").status;
            } catch (const std::exception&) {
                // Still full: the vanished connection has not ended yet.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        EXPECT_EQ(status, 200u);
    }
}

TEST_F(HttpServerTest, BlockingWorkOfOneRequestHoldsUpNoOtherConnection) {
    // Sent from a thread of its own because the answer comes only after release_slow is fulfilled
    // further down. Waiting for it any earlier would block the test for good.
    auto slow = std::async(std::launch::async, [&] { return server.send("GET", "/slow"); });
    // Every worker thread gets a connection while the slow request waits on the blocking pool.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(server.send("GET", "/items/1").status, 200u);
    routes.release_slow.set_value();
    EXPECT_EQ(slow.get().body, "slow done");
    // Read after slow.get(), when the handler is certain to have stored its result.
    EXPECT_TRUE(routes.same_thread_after_blocking);
}

TEST_F(HttpServerTest, HeaderValuesNeverEndTheirLineEarly) {
    auto reply = server.send("GET", "/injected");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.header("x-injected"));
    // The carriage return and line feed are dropped and the rest is kept, so the two parts run
    // together in one harmless value.
    EXPECT_EQ(reply.header("content-type"), "application/jsonx-injected: 1");
}

TEST_F(HttpServerTest, AFailingHandlerEndsOnlyItsConnection) {
    auto client = server.client();
    // No answer is sent for the exception: the client sees its connection end and throws. The
    // request after it uses a new connection.
    EXPECT_ANY_THROW(client.send("GET", "/fails"));
    EXPECT_EQ(server.send("GET", "/items/1").status, 200u);
}

// Bytes sent exactly as written, because an ordinary client would not produce such requests, and
// the status that must answer them.
struct HostileRequest {
    std::string name;
    std::string bytes;
    unsigned status;

    // Prints the name only, as `bytes` can run to several megabytes.
    friend void PrintTo(const HostileRequest& param, std::ostream* out) { *out << param.name; }
};

class HostileRequests : public HttpServerTest,
                        public testing::WithParamInterface<HostileRequest> {};

/// Whatever the request, the server answers it once and closes: nothing it holds grows without
/// bound, and no byte of its body is ever read as a request of its own.
TEST_P(HostileRequests, AreAnsweredOnceAndTheConnectionCloses) {
    auto client = server.client();
    auto reply = client.send_raw(GetParam().bytes);
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_TRUE(client.closed_by_peer());
}

// A complete, valid request placed behind a head whose body length is in doubt. A server that
// guessed the length and read on would answer it as a second request.
const std::string kSmuggled = "GET /items/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
// Each entry in `fields` must bring its own line end, since Content-Type follows directly. The
// "/plain" handler accepts any body, so a 400 can only come from how the server reads the request.
std::string post_plain(std::string_view version, std::string_view fields) {
    return "POST /plain HTTP/" + std::string(version) + "\r\n" + std::string(fields) +
           "Content-Type: application/json\r\n\r\n";
}
// Ends the head, so `after_head` begins with the size line of the first chunk.
std::string chunked_note(std::string_view after_head) {
    return "POST /notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n" +
           std::string(after_head);
}
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// The first four cases send about 4 MiB without ever finishing a chunk line, a chunk size, the
// trailers or the head; only the last gets 431. The run of zeros matters because its value stays 0
// however long it grows, so a limit on the chunk size alone would not stop it. In CodingOnHttp10
// the chunked body is well formed, but HTTP/1.0 does not define that coding.
INSTANTIATE_TEST_SUITE_P(
    HttpServer, HostileRequests,
    testing::Values(
        HostileRequest{"ChunkLineThatNeverEnds",
                       chunked_note("5;" + std::string(4 * 1024 * 1024, 'x')), 400},
        HostileRequest{"ChunkSizeThatNeverEnds", chunked_note(std::string(4 * 1024 * 1024, '0')),
                       400},
        HostileRequest{"EndlessTrailers",
                       chunked_note("1\r\n{\r\n0\r\n" + repeated("x-trailer: 1\r\n", 300000)), 400},
        HostileRequest{
            "HeadThatNeverEnds",
            "GET /items/1 HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(4 * 1024 * 1024, 'a'),
            431},
        HostileRequest{"UnknownCoding",
                       post_plain("1.1", "Host: x\r\nTransfer-Encoding: xchunked\r\n") + kSmuggled,
                       400},
        HostileRequest{"CodingThatIsNotChunked",
                       post_plain("1.1", "Host: x\r\nTransfer-Encoding: gzip\r\n") + kSmuggled,
                       400},
        HostileRequest{
            "ChunkedNotLast",
            post_plain("1.1", "Host: x\r\nTransfer-Encoding: chunked, gzip\r\n") + kSmuggled, 400},
        HostileRequest{
            "CodingOnHttp10",
            post_plain("1.0", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" + kSmuggled, 400},
        HostileRequest{"NoHost", post_plain("1.1", "Content-Length: 0\r\n") + kSmuggled, 400},
        HostileRequest{"TwoHosts",
                       post_plain("1.1", "Host: x\r\nHost: y\r\nContent-Length: 0\r\n") + kSmuggled,
                       400}),
    [](const auto& info) { return info.param.name; });

/// A server whose clients must send within half a second.
class HttpServerDeadlines : public testing::Test {
  protected:
    // Declared before the server, which uses it until destroyed.
    TestRoutes routes;
    ApiTestServer server{routes.router(), 2,
                         http::ServerLimits{.client_deadline = std::chrono::milliseconds(500)}};
};

TEST_F(HttpServerDeadlines, ConnectionsThatKeepTheServerWaitingAreClosed) {
    // Four ways to keep the server waiting: sending nothing, stopping within the head, stopping
    // within the body after 4 of 20 announced bytes, and staying quiet after a complete answer.
    auto silent = server.client();
    auto half_head = server.client();
    half_head.send_raw_only("GET /items/1 HTTP/1.1\r\nHost:");
    auto half_body = server.client();
    half_body.send_raw_only(
        "POST /notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 20\r\n\r\n{\"te");
    auto idle = server.client();
    EXPECT_EQ(idle.send("GET", "/items/1").status, 200u);

    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_TRUE(half_head.closed_by_peer());
    EXPECT_TRUE(half_body.closed_by_peer());
    EXPECT_TRUE(idle.closed_by_peer());
}

TEST_F(HttpServerDeadlines, AConnectionInUseIsKeptPastTheDeadline) {
    auto client = server.client();
    // Six rounds of 200 ms add up to 1.2 s, well past the 500 ms deadline, while no single gap
    // reaches it. The time must therefore start afresh with each request.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(client.send("GET", "/items/1").status, 200u);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

/// A client that reads slowly keeps the server waiting for room many times, for longer than the
/// deadline for requests (which never applies while an answer is sent); it gets every byte.
TEST_F(HttpServerDeadlines, ASlowReaderGetsTheWholeFile) {
    TempDir dir;
    // At 64 KiB per 10 ms, the server is still sending well after the deadline, beyond what the
    // socket buffers hold.
    const std::string content = put_file(routes, dir, 12 * kMiB + 5);

    RawClient client(server.port());
    EXPECT_EQ(content_length(client.get_head("/file")), content.size());
    // A read brings at most 64 KiB, so 12 MiB takes about 192 of them, and the pauses alone last
    // some 1.9 s against a deadline of 0.5 s.
    const std::string body = client.read_body(content.size(), std::chrono::milliseconds(10));
    EXPECT_EQ(body.size(), content.size());
    EXPECT_TRUE(body == content);
}

TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAndTheOthersServed) {
    TestRoutes routes;
    ApiTestServer server{routes.router(), 2, http::ServerLimits{.max_connections = 2}};
    auto first = server.client();
    auto second = server.client();
    // Both answers are awaited before the third client connects, so that the two places are
    // certainly taken by then.
    EXPECT_EQ(first.send("GET", "/items/1").status, 200u);
    EXPECT_EQ(second.send("GET", "/items/1").status, 200u);
    auto third = server.client();
    EXPECT_TRUE(third.closed_by_peer());
    // Refusing the third connection must leave the earlier ones usable.
    EXPECT_EQ(first.send("GET", "/items/2").status, 200u);
}

TEST(HttpServer, BindFailsWhenThePortIsTaken) {
    AsyncRuntime runtime(1, 1);
    // Port 0 lets the system choose a free port. `first` then keeps it taken while the second bind
    // tries the same endpoint.
    auto first =
        http::bind_listener(runtime.next_context(), {boost::asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(first);
    auto second = http::bind_listener(runtime.next_context(), first->local_endpoint());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), boost::asio::error::address_in_use);
}

}  // namespace
