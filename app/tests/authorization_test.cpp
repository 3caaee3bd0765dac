/*
 * Checks how the headers of a local API request become a yes or no. Most tests add a trusted entry
 * to an in-memory state, build a request from a header list and ask is_authorized() directly; the
 * last one sends the headers to a running server and reads the answer from the health reply.
 * Admission needs a known token with the exact origin it was stored with, and the session too
 * where the entry has one.
 */
#include "local_api/authorization.h"

#include <gtest/gtest.h>

#include "api_test_server.h"
#include "temp_dir.h"

namespace {

constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kToken = "0d8b3f4e-5f6a-4b1c-9d2e-3f4a5b6c7d8e";

http::Request request_with(std::vector<http::HeaderField> headers) {
    http::Request request;
    request.headers = std::move(headers);
    return request;
}

TEST(HeaderValueRule, CountsOnlyTheFirstVisibleAsciiValueTrimmed) {
    // Header names match in any case, and the first one of that name decides. If its value is
    // unusable the result is none, even when a second header is good. Spaces and tabs around the
    // value are trimmed, while a control character, a delete byte or a byte above ASCII rejects
    // the whole value.
    const std::pair<std::vector<http::HeaderField>, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{{"Origin", kOrigin}}, kOrigin},
        {{{"origin", " \thttp://a \t"}}, "http://a"},
        {{{"origin", "   "}}, std::nullopt},
        {{{"origin", "http://a\x7f"}}, std::nullopt},
        {{{"origin", "http://\xC3\xA9"}}, std::nullopt},
        {{{"origin", "http://first"}, {"ORIGIN", "http://second"}}, "http://first"},
        {{{"origin", "\x01"}, {"origin", "http://second"}}, std::nullopt},
    };
    for (const auto& [headers, expected] : cases) {
        EXPECT_EQ(origin_header(request_with(headers)), expected)
            << (headers.empty() ? "(none)" : std::string(headers[0].value));
    }
}

class IsAuthorized : public testing::Test {
  protected:
    TempDir dir;
    AppState state = AppState::memory_only(dir.path());

    // Adds an entry for the fixed token and origin. Passing none leaves the entry open to requests
    // with or without a session header.
    void trust(std::optional<std::string> session) {
        state.trusted_sessions->value.push_back({kToken, kOrigin, std::move(session)});
    }
    bool authorized(std::vector<http::HeaderField> headers) {
        return is_authorized(request_with(std::move(headers)), state);
    }
};

TEST_F(IsAuthorized, TokenWithoutSessionAdmitsAnySessionHeaderOrNone) {
    trust(std::nullopt);
    EXPECT_TRUE(authorized({{"x-nuvelta-helper-token", kToken}, {"origin", kOrigin}}));
    EXPECT_TRUE(authorized({{"x-nuvelta-helper-token", kToken},
                            {"origin", kOrigin},
                            {"x-nuvelta-helper-session", "anything"}}));
}

TEST_F(IsAuthorized, TokenWithSessionNeedsThatSession) {
    trust("s1");
    const http::HeaderField token{"x-nuvelta-helper-token", kToken};
    const http::HeaderField origin{"origin", kOrigin};
    EXPECT_FALSE(authorized({token, origin}));
    EXPECT_FALSE(authorized({token, origin, {"x-nuvelta-helper-session", "s2"}}));
    // The session is trimmed before it is compared, so "  s1 " matches "s1".
    EXPECT_TRUE(authorized({token, origin, {"x-nuvelta-helper-session", "  s1 "}}));
}

TEST_F(IsAuthorized, ChecksTokenSourcesOriginAndCase) {
    trust(std::nullopt);
    const std::string bearer = std::string("Bearer ") + kToken;
    const std::string bearer_two_blanks = std::string("Bearer  ") + kToken + " ";
    const std::string upper_token = "0D8B3F4E-5F6A-4B1C-9D2E-3F4A5B6C7D8E";
    const std::string lower_scheme = std::string("bearer ") + kToken;
    const http::HeaderField origin{"origin", kOrigin};
    // A helper token that is blank or not ASCII counts as absent, and the bearer header is used. A
    // readable but wrong one decides alone, so a good bearer beside it does not help. "Bearer" is
    // matched by case, though extra blanks after it are dropped. Token and origin are compared
    // exactly, so one trailing slash refuses.
    const std::pair<std::vector<http::HeaderField>, bool> cases[] = {
        {{{"authorization", bearer}, origin}, true},
        {{{"authorization", bearer_two_blanks}, origin}, true},
        {{{"x-nuvelta-helper-token", "  "}, {"authorization", bearer}, origin}, true},
        {{{"x-nuvelta-helper-token", "tok\x80"}, {"authorization", bearer}, origin}, true},
        {{{"x-nuvelta-helper-token", "other"}, {"authorization", bearer}, origin}, false},
        {{{"authorization", lower_scheme}, origin}, false},
        {{{"authorization", "Bearer"}, origin}, false},
        {{{"authorization", "Bearer    "}, origin}, false},
        {{{"x-nuvelta-helper-token", upper_token}, origin}, false},
        {{{"x-nuvelta-helper-token", kToken}}, false},
        {{{"x-nuvelta-helper-token", kToken}, {"origin", "HTTP://LOCALHOST:5177"}}, false},
        {{{"x-nuvelta-helper-token", kToken}, {"origin", "http://localhost:5177/"}}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(authorized(cases[i].first), cases[i].second) << "case " << i;
    }
}

TEST_F(IsAuthorized, NothingIsAuthorizedWithoutTrustedSessions) {
    // The same headers pass once trust() has added an entry without a session, so the refusal here
    // comes from the empty list alone.
    EXPECT_FALSE(authorized({{"x-nuvelta-helper-token", kToken}, {"origin", kOrigin}}));
}

TEST_F(IsAuthorized, HealthReportsItOverTheWire) {
    trust("s1");
    ApiTestServer server(state);
    const HeaderList paired = {{"x-nuvelta-helper-token", kToken},
                               {"origin", kOrigin},
                               {"x-nuvelta-helper-session", "s1"}};
    EXPECT_NE(server.send("GET", "/health", paired).body.find(R"("paired":true)"),
              std::string::npos);
    // A caller without any headers still gets a health reply; only the flag in its body differs.
    EXPECT_NE(server.send("GET", "/health").body.find(R"("paired":false)"), std::string::npos);
}

}  // namespace
