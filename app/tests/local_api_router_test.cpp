/*
 * Sends HTTP requests through an ApiTestServer and compares status, body and headers with exact
 * expected values, covering the answers that do not depend on any one route's logic. The origin
 * list is tested directly through its own functions, without a server. The fixture tests share a
 * memory-only state built over a temporary directory, and a fresh fixture is made for each test,
 * so no request leaves anything behind for the next test. The last test starts the serving
 * coroutine itself, on a port that is already held, and checks how it ends.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "api_test_server.h"
#include "http/server.h"
#include "local_api/allowed_origins.h"
#include "local_api/router.h"
#include "local_api/server.h"
#include "temp_dir.h"

namespace {

constexpr const char* kOrigin = "http://localhost:5177";
// Compared as one string, so the order of the names and the missing blanks after the commas count,
// unlike in kVary.
constexpr const char* kAllowHeaders =
    "content-type,origin,authorization,x-nuvelta-helper-token,x-nuvelta-helper-session";
// Expected on preflights and on ordinary answers alike, including 404 and 405, and whether or not
// the sender's origin is listed.
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// A tab and bytes above 0x7f are accepted in a header value; DEL, newline and other control
// characters are not.
TEST(AllowedOrigins, MustBeValidHeaderValues) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://a.test", true},      {"https://a\t.test", true},  {"https://\xC3\xA9.test", true},
        {"https://a\x7f.test", false}, {"https://a\n.test", false}, {"https://a\x1f", false},
    };
    for (const auto& [origin, valid] : cases) {
        // A good origin comes first, so the error has to name the entry that failed and not simply
        // the first one.
        const std::string_view one[] = {"https://first.test", origin};
        auto values = origin_header_values(one);
        EXPECT_EQ(values.has_value(), valid) << origin;
        if (!valid) {
            EXPECT_EQ(values.error().origin, origin);
            EXPECT_EQ(values.error().text(),
                      "invalid allowed origin header value: " + std::string(origin));
        }
    }
}

// Members are built in this order and dropped in reverse: the state needs the directory's path,
// and the server needs the state.
class LocalApiRouter : public testing::Test {
  protected:
    TempDir dir;
    AppState state = AppState::memory_only(dir.path());
    ApiTestServer server{state};
};

TEST(AllowedOrigins, AreTheTwoBuiltInWebOriginsThenTheFourDevelopmentOnes) {
    const std::vector<std::string_view> expected = {
        "https://www.nuvelta.app", "https://nuvelta.app",   "http://127.0.0.1:5177",
        "http://127.0.0.1:5199",   "http://localhost:5177", "http://localhost:5199"};
    EXPECT_EQ(std::vector<std::string_view>(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end()),
              expected);
    auto values = allowed_origin_header_values();
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), 6u);
    EXPECT_TRUE(is_allowed_origin("http://localhost:5199"));
    // Matching is by the whole string, so a trailing slash makes it a different origin.
    EXPECT_FALSE(is_allowed_origin("http://localhost:5199/"));
}

TEST_F(LocalApiRouter, AnswersPreflightsWithTheCrossOriginSettings) {
    // The second path has no route and still gets 200, so a preflight's answer does not depend on
    // the route.
    for (const std::string target : {"/recordings/start", "/no/such/path"}) {
        auto reply = server.send("OPTIONS", target,
                                 {{"origin", kOrigin}, {"access-control-request-method", "POST"}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-origin"), kOrigin);
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST");
        EXPECT_EQ(reply.header("access-control-allow-headers"), kAllowHeaders);
        EXPECT_EQ(reply.header("vary"), kVary);
        for (const char* absent :
             {"access-control-allow-credentials", "access-control-expose-headers",
              "access-control-max-age", "access-control-allow-private-network"}) {
            EXPECT_FALSE(reply.header(absent)) << absent;
        }
    }
    // An unlisted origin is not refused with a status: only the allow-origin header is left out,
    // and the browser then blocks the page.
    auto unlisted = server.send("OPTIONS", "/recordings/start", {{"origin", "http://evil.test"}});
    EXPECT_EQ(unlisted.status, 200u);
    EXPECT_FALSE(unlisted.header("access-control-allow-origin"));
}

TEST_F(LocalApiRouter, RoutesExactlyAndMarksEveryAnswer) {
    struct Case {
        std::string method, target;
        unsigned status;
        // Compared as an optional, so nullopt requires that the reply has no Allow header at all.
        std::optional<std::string> allow;
    };
    // A query is ignored when matching, but case and a trailing slash are not. A 405 lists the
    // methods the path does take, with HEAD added wherever GET is. The 415 shows that the POST
    // reached its route and failed only for want of a content type.
    const Case cases[] = {
        {"GET", "/health", 200, std::nullopt},
        {"GET", "/health/", 404, std::nullopt},
        {"GET", "/HEALTH", 404, std::nullopt},
        {"GET", "/health?x=1", 200, std::nullopt},
        {"PUT", "/health", 405, "GET,HEAD"},
        {"POST", "/health", 405, "GET,HEAD"},
        {"GET", "/pair/request", 405, "POST"},
        {"POST", "/pair/request", 415, std::nullopt},
        {"POST", "/pair/request/abc", 405, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        // Each case runs twice. The trailing slash makes the second origin unlisted, which must
        // change the allow-origin header and nothing else.
        for (const std::string origin : {kOrigin, "http://localhost:5177/"}) {
            auto reply = server.send(c.method, c.target, {{"origin", origin}});
            EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
            EXPECT_EQ(reply.header("allow"), c.allow) << c.method << " " << c.target;
            EXPECT_EQ(reply.header("vary"), kVary);
            const bool listed = origin == kOrigin;
            EXPECT_EQ(reply.header("access-control-allow-origin").has_value(), listed);
        }
    }
}

TEST_F(LocalApiRouter, AnswersHeadLikeGetWithoutBody) {
    auto client = server.client();
    auto get = client.send("GET", "/health");
    auto head = client.send("HEAD", "/health");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length of the body that GET would send, while its own body is empty.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST(ServeLocalApi, PrintsOneLineAndEndsWhenThePortIsTaken) {
    AsyncRuntime runtime(1, 1);
    // Port 0 lets the system choose a free port. The listener must stay open to the end of the
    // test, or the second bind would succeed and serving would not end.
    auto taken =
        http::bind_listener(runtime.next_context(), {boost::asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(taken);
    TempDir dir;
    testing::internal::CaptureStderr();
    auto served = boost::asio::co_spawn(
        runtime.next_context(),
        serve_local_api(runtime, router_with_state(AppState::memory_only(dir.path())),
                        taken->local_endpoint().port()),
        boost::asio::use_future);
    // Waits until the coroutine has ended, so the captured output is complete. An exception from
    // it would be rethrown here, so a taken port has to end it normally.
    served.get();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "failed to bind Nuvelta Helper macOS API: Address already in use\n");
}

}  // namespace
