/*
 * Drives the pairing handshake over HTTP: a page posts its origin and an optional session, an
 * approval made directly on the state turns the newest pending request into a token, and later
 * posts or polls hand that token out. The tests look into the state's pending and trusted lists
 * between requests, and sometimes seed them, because the server answers from those same lists.
 * Most tests therefore go post, approve, then post or poll again, in that order. Request id
 * parsing and the removal of replaced tokens are also tested on their own, without a server.
 */
#include "local_api/pairing_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api_test_server.h"
#include "os/uuid.h"
#include "pairing/pairing_approval.h"
#include "temp_dir.h"

namespace {

constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kOtherOrigin = "http://127.0.0.1:5199";
const HeaderList kJson = {{"content-type", "application/json"}};

// Unlike a memory-only state, this one is backed by a database file in the temporary directory, so
// tests can read back what was persisted or spoil the file. The order of the members matters: each
// is built from the one before it.
class PairingRoutes : public testing::Test {
  protected:
    TempDir dir;
    AppState state = AppState::from_store(HelperStore::open_at(dir / "helper.db").value()).value();
    ApiTestServer server{state};

    /// POST /pair/request with the given body, sent from `sender` (no Origin header when empty).
    HttpReply post(const std::string& body, const std::string& sender = kOrigin) {
        HeaderList headers = kJson;
        if (!sender.empty()) headers.emplace_back("origin", sender);
        return server.send("POST", "/pair/request", headers, body);
    }
    // Sends the same origin in the body and in the header, since a mismatch is refused. A null
    // session is sent as JSON null, while kNoKey leaves the key out.
    nlohmann::json post_json(const std::string& origin, const nlohmann::json& session) {
        nlohmann::json body{{"origin", origin}};
        if (!session.is_discarded()) body["sessionId"] = session;
        auto reply = post(body.dump(), origin);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return nlohmann::json::parse(reply.body);
    }
    // The id and query go into the target as they are, so callers must percent-encode them. A
    // sender of nullopt sends no Origin header.
    HttpReply poll(const std::string& id, const std::string& query = "",
                   const std::optional<std::string>& sender = kOrigin) {
        HeaderList headers;
        if (sender) headers.emplace_back("origin", *sender);
        return server.send("GET", "/pair/request/" + id + query, headers);
    }
    // The result has two layers: an error if the approval failed, and an empty optional if nothing
    // was pending. This helper expects neither, so tests of those outcomes call the state
    // directly.
    PairingToken approve() {
        auto approved = state.approve_latest_pairing_request();
        EXPECT_TRUE(approved) << approved.error().text();
        EXPECT_TRUE(approved && *approved);
        return approved.value().value();
    }
};

// A marker that is never sent: post_json tests for it and omits sessionId, which is a different
// body from an explicit null.
const nlohmann::json kNoKey = nlohmann::json::value_t::discarded;

TEST_F(PairingRoutes, ReusesThePendingRequestOfAnOriginAndSession) {
    // Blanks surround the origin in the body only. The stored origin is checked further down to be
    // the trimmed one, and the trimmed post that follows finds the same request.
    auto first = post(R"({"origin":" http://localhost:5177 ","sessionId":"s1"})");
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(first.header("content-type"), "application/json");
    const auto id = nlohmann::json::parse(first.body)["requestId"].get<std::string>();
    // The whole text is compared, so the order of the fields and the explicit null token are part
    // of what is checked.
    EXPECT_EQ(first.body,
              R"({"requestId":")" + id + R"(","status":"pending","token":null,"paired":false})");
    EXPECT_EQ(post_json(kOrigin, "s1")["requestId"], id);
    EXPECT_EQ(state.pending_pairings->value.at(0).origin, kOrigin);
    EXPECT_NE(post_json(kOrigin, "s2")["requestId"], id);
}

TEST_F(PairingRoutes, BlankNullAndMissingSessionsAllMeanNone) {
    const auto id = post_json(kOrigin, "   ")["requestId"];
    EXPECT_EQ(post_json(kOrigin, nullptr)["requestId"], id);
    EXPECT_EQ(post_json(kOrigin, kNoKey)["requestId"], id);
    // One entry after three posts: a blank, a null and a missing session all reached the same
    // request.
    EXPECT_EQ(state.pending_pairings->value.size(), 1u);
}

TEST_F(PairingRoutes, RefusesUnlistedOriginsAndSendersOfAnotherOrigin) {
    // In the first two rows header and body agree but the origin is unlisted. In the last three
    // the body names a listed origin and the header is missing, names another listed origin, or
    // differs only in case.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"origin":"http://localhost:5177/"})", "http://localhost:5177/"},
        {R"({"origin":"http://evil.test"})", "http://evil.test"},
        // A page rebound to the loopback address cannot speak for a listed origin.
        {R"({"origin":"http://localhost:5177"})", ""},
        {R"({"origin":"http://localhost:5177"})", kOtherOrigin},
        {R"({"origin":"http://localhost:5177"})", "http://LOCALHOST:5177"},
    };
    for (const auto& [body, sender] : cases) {
        auto reply = post(body, sender);
        EXPECT_EQ(reply.status, 403u) << body << " from " << sender;
        EXPECT_EQ(reply.body, "origin not allowed");
    }
    // A refused post must not leave a request behind that a later approval could pick up.
    EXPECT_TRUE(state.pending_pairings->value.empty());
    // The Origin header is read by the header value rule: blanks around it do not count.
    EXPECT_EQ(post(R"({"origin":"http://localhost:5177"})", "  http://localhost:5177 ").status,
              200u);
}

TEST_F(PairingRoutes, ReadsTheBodyByTheRecordRules) {
    // A body of the wrong shape gives 422, while an extra array element counts as a syntax error
    // and gives 400. Words after a complete object are ignored. Columns count from 1: the quoted
    // origin is 23 characters long, so in the one-element array it fills columns 2 to 24 and the
    // error is at the closing bracket, 25. With null and 1 added, the surplus 1 stands at column
    // 31.
    const std::tuple<std::string, unsigned, std::string> cases[] = {
        {R"({"origin":"http://localhost:5177"} trailing words)", 200, ""},
        {R"(["http://localhost:5177",null])", 200, ""},
        {R"(["http://localhost:5177"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected "
         "struct PairRequestPayload with 2 elements at line 1 column 25"},
        {R"(["http://localhost:5177",null,1])", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 31"},
        {R"({"origin":"http://localhost:5177","origin":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `origin` "
         "at line 1 column 42"},
        {R"("http://localhost:5177")", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string "
         "\"http://localhost:5177\", expected struct PairRequestPayload at line 1 column 23"},
        {R"({"origin":"http://localhost:5177","sessionId":5})", 422,
         "Failed to deserialize the JSON body into the target type: sessionId: invalid type: "
         "integer `5`, expected a string at line 1 column 47"},
    };
    for (const auto& [body, status, text] : cases) {
        auto reply = post(body);
        EXPECT_EQ(reply.status, status) << body;
        if (status != 200) {
            EXPECT_EQ(reply.body, text);
        }
    }
    // The body lacks an origin too, but the missing content type is what gets reported, so it is
    // checked first.
    auto untyped = server.send("POST", "/pair/request", {{"origin", kOrigin}}, "{}");
    EXPECT_EQ(untyped.status, 415u);
}

TEST_F(PairingRoutes, ApprovalHandsOutTheTokenToPostsAndPolls) {
    const auto first = post_json(kOrigin, "s1")["requestId"].get<std::string>();
    const PairingToken token = approve();
    EXPECT_EQ(token.origin, kOrigin);
    EXPECT_EQ(token.session_id, "s1");

    // Once a token exists for this origin and session, a post is answered with it at once, under a
    // new id each time.
    auto again = post_json(kOrigin, "s1");
    EXPECT_EQ(again["status"], "paired");
    EXPECT_EQ(again["token"], token.token);
    EXPECT_EQ(again["paired"], true);
    const auto fresh = again["requestId"].get<std::string>();
    EXPECT_NE(fresh, first);
    EXPECT_NE(post_json(kOrigin, "s1")["requestId"], fresh);

    // The id given with a ready token is not kept as a request, so polling it finds nothing. The
    // id from before the approval still works and now yields the token.
    auto unknown = poll(fresh, "?sessionId=s1");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "pairing request not found");

    auto polled = poll(first, "?sessionId=s1");
    EXPECT_EQ(polled.status, 200u);
    EXPECT_EQ(polled.body, R"({"requestId":")" + first + R"(","status":"paired","token":")" +
                               token.token + R"(","paired":true})");

    // The approval was persisted.
    const auto stored = state.store->load_trusted_sessions().value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].token, token.token);
}

TEST_F(PairingRoutes, PollsAnswerThePendingStateUntilApproved) {
    const auto id = post_json(kOrigin, kNoKey)["requestId"].get<std::string>();
    auto pending = poll(id);
    EXPECT_EQ(pending.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(pending.body)["status"], "pending");
    // An empty sessionId counts as none.
    EXPECT_EQ(poll(id, "?sessionId=").status, 200u);
}

TEST_F(PairingRoutes, ATokenWithoutSessionIsNotHandedToASession) {
    // Seeded directly into the list, to stand for a pairing made without a session.
    state.trusted_sessions->value.push_back({"old-token", kOrigin, std::nullopt});
    auto reply = post_json(kOrigin, "s1");
    EXPECT_EQ(reply["status"], "pending");
    const PairingToken token = approve();
    // Approving the session adds a token beside the old one. Replacement needs the same origin and
    // the same session, and no session is not the same as "s1".
    ASSERT_EQ(state.trusted_sessions->value.size(), 2u);
    EXPECT_EQ(state.trusted_sessions->value[0].token, "old-token");
    EXPECT_EQ(state.trusted_sessions->value[1].token, token.token);
    // Without a session the old token is still the answer.
    EXPECT_EQ(post_json(kOrigin, kNoKey)["token"], "old-token");
}

TEST_F(PairingRoutes, PollsCheckOriginSessionAndRequestIdInOrder) {
    const auto with_session = post_json(kOrigin, "s1")["requestId"].get<std::string>();
    const auto without_session = post_json(kOrigin, kNoKey)["requestId"].get<std::string>();
    // One character short, so it can no longer be read as an id.
    const std::string short_id = with_session.substr(1);
    struct Case {
        std::string id, query;
        std::optional<std::string> sender;
        unsigned status;
        std::string body;
    };
    // The malformed id with no sender gives 403 and with a listed sender 400, so the origin is
    // checked before the id. A well-formed id whose request belongs to another origin or session
    // gives 403, also when only one side has a session. The byte %FF can never occur in UTF-8, so
    // that path is refused while it is being decoded.
    const Case cases[] = {
        {with_session, "?sessionId=s1", std::nullopt, 403, "origin not allowed"},
        {with_session, "?sessionId=s1", "http://evil.test", 403, "origin not allowed"},
        {short_id, "", std::nullopt, 403, "origin not allowed"},
        {short_id, "", kOrigin, 400, "invalid request id"},
        {"not-a-uuid", "", kOrigin, 400, "invalid request id"},
        {with_session, "?sessionId=s1", kOtherOrigin, 403, "pairing request not allowed"},
        {with_session, "", kOrigin, 403, "pairing request not allowed"},
        {without_session, "?sessionId=s1", kOrigin, 403, "pairing request not allowed"},
        {with_session, "?sessionId=s1&sessionId=s1", kOrigin, 400,
         "Failed to deserialize query string: duplicate field `sessionId`"},
        {"%FF", "", kOrigin, 400, "Invalid URL: Invalid UTF-8 in `request_id`"},
    };
    for (const auto& c : cases) {
        auto reply = poll(c.id, c.query, c.sender);
        EXPECT_EQ(reply.status, c.status) << c.id << c.query;
        EXPECT_EQ(reply.body, c.body) << c.id << c.query;
    }
}

TEST_F(PairingRoutes, AcceptsEveryRequestIdForm) {
    const auto id = post_json(kOrigin, kNoKey)["requestId"].get<std::string>();
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string plain = id;
    std::erase(plain, '-');
    // In turn: upper case, braces, no hyphens, the URN prefix, and blanks around the id. Braces
    // and blanks are percent-encoded, as they may not stand in a URL as they are.
    for (const std::string& form :
         {upper, "%7B" + id + "%7D", plain, "urn:uuid:" + id, "%20" + id + "%20"}) {
        auto reply = poll(form);
        EXPECT_EQ(reply.status, 200u) << form;
        // However the id was written in the path, the answer spells it as the first reply did.
        EXPECT_NE(reply.body.find(id), std::string::npos) << form;
    }
    // The hex digits may be in either case, but the URN prefix only in lower case.
    EXPECT_EQ(poll("URN:UUID:" + id).status, 400u);
}

TEST(ParseRequestId, ReadsTheFourFormsOnly) {
    const auto id = parse_request_id("0123456789abcdef0123456789ABCDEF");
    ASSERT_TRUE(id);
    EXPECT_EQ(uuid_text(*id), "01234567-89ab-cdef-0123-456789abcdef");
    // In turn: 31 digits, a letter that is not hex, 32 digits with the hyphens in the wrong
    // places, a brace missing on either side, and nothing at all.
    for (const std::string bad :
         {"0123456789abcdef0123456789abcde", "01234567-89ab-cdef-0123-456789abcdeg",
          "0123456789-ab-cdef-0123-456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef",
          "01234567-89ab-cdef-0123-456789abcdef}", ""}) {
        EXPECT_FALSE(parse_request_id(bad)) << bad;
    }
}

TEST_F(PairingRoutes, ApprovalPairsTheNewestPendingRequestFirst) {
    for (const char* session : {"a", "b", "c"}) post_json(kOrigin, session);
    // Reads the list afresh at each call, in stored order, which is the order of arrival: "a"
    // first and "c" last.
    const auto statuses = [&] {
        std::string out;
        for (const auto& request : state.pending_pairings->value) {
            out += pairing_request_status_text(request.status);
            out += ' ';
        }
        return out;
    };
    EXPECT_EQ(approve().session_id, "c");
    EXPECT_EQ(statuses(), "pending pending paired ");
    EXPECT_EQ(approve().session_id, "b");
    EXPECT_EQ(statuses(), "pending paired paired ");
    // The request and the trusted session must carry the same token. Session "c" is entry 2 of the
    // requests but entry 0 of the tokens, because it was approved first.
    EXPECT_EQ(state.pending_pairings->value[2].token, state.trusted_sessions->value[0].token);
    approve();
    // With all three approved, another approval succeeds with an empty result instead of an error,
    // and adds no token.
    auto none = state.approve_latest_pairing_request();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(state.trusted_sessions->value.size(), 3u);
}

TEST_F(PairingRoutes, AFailedPersistLeavesTheApprovalInForce) {
    post_json(kOrigin, "s1");
    // Has the same origin and session as the pending request, so the approval has to remove it.
    state.trusted_sessions->value.push_back({"replaced", kOrigin, "s1"});
    // The database file is overwritten with junk: the store can no longer be written.
    std::ofstream(dir / "helper.db", std::ios::trunc) << std::string(4096, 'x');

    auto approved = state.approve_latest_pairing_request();
    ASSERT_FALSE(approved);
    EXPECT_TRUE(approved.error().text().starts_with("sqlite error: ")) << approved.error().text();
    // The error comes back only after the lists in memory have changed: the old token is gone, the
    // new one is in its place, and nothing is rolled back.
    ASSERT_EQ(state.trusted_sessions->value.size(), 1u);
    const std::string token = state.trusted_sessions->value[0].token;
    EXPECT_NE(token, "replaced");
    // The new token is then used as a client would use it, with its origin and session, to show
    // that the server accepts it in spite of the failed write.
    auto health = server.send("GET", "/health",
                              {{"x-nuvelta-helper-token", token},
                               {"origin", kOrigin},
                               {"x-nuvelta-helper-session", "s1"}});
    EXPECT_NE(health.body.find(R"("paired":true)"), std::string::npos);
}

TEST(RemoveReplacedPairingTokens, RemovesOnlyTheSameOriginAndSession) {
    std::vector<PairingToken> sessions = {
        {"1", kOrigin, std::nullopt}, {"2", kOrigin, "s"}, {"3", kOtherOrigin, "s"},
        {"4", kOrigin, "s"},          {"5", kOrigin, "t"},
    };
    // Entries 2 and 4 match in both origin and session and go; 1, 3 and 5 stay. The function only
    // removes, so "new" does not appear in the list.
    remove_replaced_pairing_tokens(sessions, {"new", kOrigin, "s"});
    std::string left;
    for (const auto& token : sessions) left += token.token;
    EXPECT_EQ(left, "135");
    // No session matches only entries without one: 1 goes, while 5 stays although its origin is
    // the same.
    remove_replaced_pairing_tokens(sessions, {"new", kOrigin, std::nullopt});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].token, "3");
}

}  // namespace

namespace {

TEST_F(PairingRoutes, RefusesSessionIdsLongerThanTheBoundAndStoresNothing) {
    const std::string longest(kMaxSessionIdBytes, 's');
    // The blanks are trimmed before the length is measured: this id is sent two bytes over the
    // bound and still accepted.
    EXPECT_EQ(post_json(kOrigin, " " + longest + " ")["status"], "pending");
    auto reply = post(nlohmann::json{{"origin", kOrigin}, {"sessionId", longest + "s"}}.dump());
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, "session id too long");
    // Only the accepted request is in the list; the one that was a byte too long left nothing.
    EXPECT_EQ(state.pending_pairings->value.size(), 1u);
}

TEST_F(PairingRoutes, KeepsABoundedNumberOfPendingRequestsDroppingTheOldest) {
    const auto approved = post_json(kOrigin, "approved")["requestId"].get<std::string>();
    approve();
    std::vector<std::string> ids;
    // Five more than the bound, so the five oldest, s0 to s4, are dropped and s5 is the oldest one
    // left.
    for (std::size_t i = 0; i < kMaxPendingPairingRequests + 5; ++i) {
        ids.push_back(post_json(kOrigin, "s" + std::to_string(i))["requestId"].get<std::string>());
    }
    // The extra one is the approved request, which does not count towards the bound.
    EXPECT_EQ(state.pending_pairings->value.size(), kMaxPendingPairingRequests + 1);
    EXPECT_EQ(poll(ids.front(), "?sessionId=s0").status, 404u);
    EXPECT_EQ(poll(ids[4], "?sessionId=s4").status, 404u);
    EXPECT_EQ(poll(ids[5], "?sessionId=s5").status, 200u);
    const auto newest = poll(ids.back(), "?sessionId=s" + std::to_string(ids.size() - 1));
    EXPECT_EQ(newest.status, 200u);
    // The approved request is never dropped, and the newest pending one is approved next.
    EXPECT_EQ(nlohmann::json::parse(poll(approved, "?sessionId=approved").body)["status"],
              "paired");
    EXPECT_EQ(approve().session_id, "s" + std::to_string(ids.size() - 1));
}

}  // namespace
