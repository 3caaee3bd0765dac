/*
 * Checks the whole JSON text answered to GET /health: once for a state built from a store in an
 * empty directory, and once for a memory-only state holding a recording, pair requests and inbox
 * entries. The bodies are compared as strings, so key order and spacing count as well as values.
 */
#include "local_api/health.h"

#include <gtest/gtest.h>

#include "api_test_server.h"
#include "fake_capture.h"
#include "temp_dir.h"

namespace {

TEST(Health, AnswersTheExactJsonOfAFreshStart) {
    TempDir dir;
    AppState state = AppState::from_store(HelperStore::open_at(dir / "helper.db").value()).value();
    ApiTestServer server(state);
    auto reply = server.send("GET", "/health");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"status":"ok","platform":"macos","paired":false,"recording":false,)"
                          R"("activeRecordingId":null,"pendingPairings":0,"pendingRecordings":0,)"
                          R"("hotkey":"CommandOrControl+Shift+Alt+R"})");
}

TEST(Health, ReportsTheRecordingAndCountsEveryPairingAndInboxEntry) {
    TempDir dir;
    AppState state = AppState::memory_only(dir.path());
    ApiTestServer server(state);
    const std::string id = start_fake_recording(state, "web", "T");
    // Both requests come from one origin and differ in the second argument only. Approving the
    // latest below still leaves pendingPairings at 2 and paired at false.
    for (const char* s : {"a", "b"}) state.register_pair_request("http://localhost:5177", s);
    ASSERT_TRUE(state.approve_latest_pairing_request());
    // The entries share one id and differ in state, yet pendingRecordings comes to 3.
    for (const char* st : {"pending_claim", "claimed_review", "uploaded"}) {
        ASSERT_TRUE(state.inbox->add(
            {"id", RecordingState::from_text(st), "t", "/a.wav", "1", 1, 1, false, ""}));
    }
    auto reply = server.send("GET", "/health");
    EXPECT_EQ(reply.body, R"({"status":"ok","platform":"macos","paired":false,"recording":true,)"
                          R"("activeRecordingId":")" +
                              id +
                              R"(","pendingPairings":2,"pendingRecordings":3,)"
                              R"("hotkey":"CommandOrControl+Shift+Alt+R"})");
}

}  // namespace
