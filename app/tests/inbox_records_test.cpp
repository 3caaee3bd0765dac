#include "local_api/inbox_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

StoredRecording recording_in(std::string state, bool claimed) {
    StoredRecording recording;
    recording.id = "5f0c7c1e-7a3e-4d55-9a59-0d4b7f1c2a10";
    recording.state = std::move(state);
    recording.title = "Reunion semanal";
    recording.audio_path = "/data/recordings/5f0c7c1e-7a3e-4d55-9a59-0d4b7f1c2a10.wav";
    recording.created_at = "1718000000000";
    recording.duration_seconds = 61;
    recording.size_bytes = 11712044;
    recording.claimed = claimed;
    recording.stored_audio_mime_type = "audio/wav";
    return recording;
}

const std::string kAllowed = "allowed";

std::string verdict(const StateRuleResult& result) { return result ? kAllowed : result.error(); }

struct StateCase {
    std::string state;
    bool claimed;
    std::string claim, audio, mark_uploaded, mark_processed, discard;
};

// Every operation in every state, including states only a foreign database can hold.
const std::vector<StateCase> kStateTable = {
    {"pending_claim", false, kAllowed, "recording must be claimed before import",
     "recording must be claimed before import",
     "recording cannot be marked processed from pending_claim", kAllowed},
    {"pending_claim", true, kAllowed, "recording must be claimed before import",
     "recording must be claimed before import",
     "recording cannot be marked processed from pending_claim", kAllowed},
    {"claimed_review", true, "recording already claimed", kAllowed, kAllowed,
     "recording cannot be marked processed from claimed_review", kAllowed},
    {"claimed_review", false, "recording already claimed",
     "recording cannot be imported from claimed_review",
     "recording cannot be marked uploaded from claimed_review",
     "recording cannot be marked processed from claimed_review", kAllowed},
    {"uploaded", true, "recording already uploaded", kAllowed, "recording already uploaded",
     kAllowed, "recording cannot be discarded from uploaded"},
    {"uploaded", false, "recording already uploaded", "recording cannot be imported from uploaded",
     "recording already uploaded", "recording cannot be marked processed from uploaded",
     "recording cannot be discarded from uploaded"},
    {"processed", true, "recording cannot be claimed from processed",
     "recording cannot be imported from processed",
     "recording cannot be marked uploaded from processed", "recording already processed",
     "recording already discarded"},
    {"discarded", false, "recording cannot be claimed from discarded",
     "recording cannot be imported from discarded",
     "recording cannot be marked uploaded from discarded", "recording already processed",
     "recording already discarded"},
    // State texts are compared byte for byte: another letter case is a foreign state.
    {"Pending_Claim", false, "recording cannot be claimed from Pending_Claim",
     "recording cannot be imported from Pending_Claim",
     "recording cannot be marked uploaded from Pending_Claim",
     "recording cannot be marked processed from Pending_Claim",
     "recording cannot be discarded from Pending_Claim"},
    {"UPLOADED", true, "recording cannot be claimed from UPLOADED",
     "recording cannot be imported from UPLOADED",
     "recording cannot be marked uploaded from UPLOADED",
     "recording cannot be marked processed from UPLOADED",
     "recording cannot be discarded from UPLOADED"},
    {"", false, "recording cannot be claimed from ", "recording cannot be imported from ",
     "recording cannot be marked uploaded from ", "recording cannot be marked processed from ",
     "recording cannot be discarded from "},
};

TEST(InboxStateRules, AnswerEveryOperationInEveryState) {
    for (const auto& row : kStateTable) {
        SCOPED_TRACE(row.state + (row.claimed ? " (claimed)" : " (not claimed)"));
        const StoredRecording recording = recording_in(row.state, row.claimed);
        const StoredRecording before = recording;
        EXPECT_EQ(verdict(ensure_recording_can_claim(recording)), row.claim);
        EXPECT_EQ(verdict(ensure_recording_is_claimed(recording)), row.audio);
        EXPECT_EQ(verdict(ensure_recording_can_mark_uploaded(recording)), row.mark_uploaded);
        EXPECT_EQ(verdict(ensure_recording_can_mark_processed(recording)), row.mark_processed);
        EXPECT_EQ(verdict(ensure_recording_can_discard(recording)), row.discard);
        EXPECT_EQ(recording.state, before.state);
        EXPECT_EQ(recording.claimed, before.claimed);
    }
}

TEST(PendingRecordingResponse, WritesKeysInOrderCompactly) {
    const auto json = nlohmann::ordered_json(
        pending_recording_response(recording_in("pending_claim", false)));
    EXPECT_EQ(json.dump(),
              R"({"id":"5f0c7c1e-7a3e-4d55-9a59-0d4b7f1c2a10","title":"Reunion semanal",)"
              R"("state":"pending_claim","createdAt":"1718000000000","durationSeconds":61,)"
              R"("sizeBytes":11712044,"audioMimeType":"audio/wav","claimed":false})");
}

TEST(PendingRecordingResponse, ClaimedFollowsFlagOrClaimedReviewState) {
    EXPECT_FALSE(pending_recording_response(recording_in("pending_claim", false)).claimed);
    EXPECT_TRUE(pending_recording_response(recording_in("pending_claim", true)).claimed);
    EXPECT_TRUE(pending_recording_response(recording_in("claimed_review", false)).claimed);
    EXPECT_FALSE(pending_recording_response(recording_in("uploaded", false)).claimed);
}

TEST(PendingRecordingResponse, ShowsEffectiveMediaType) {
    StoredRecording recording = recording_in("pending_claim", false);
    recording.stored_audio_mime_type = "";
    recording.audio_path = "/x/Meeting.m4a";
    EXPECT_EQ(pending_recording_response(recording).audio_mime_type, "audio/mp4");
    recording.stored_audio_mime_type = "  audio/ogg ";
    EXPECT_EQ(pending_recording_response(recording).audio_mime_type, "audio/ogg");
}

TEST(InboxReplyRecords, WrapItemsItemAndStatus) {
    EXPECT_EQ(nlohmann::ordered_json(PendingRecordingsResponse{}).dump(), R"({"items":[]})");
    const auto item = pending_recording_response(recording_in("claimed_review", true));
    const auto listing = nlohmann::ordered_json(PendingRecordingsResponse{{item, item}});
    ASSERT_EQ(listing.at("items").size(), 2u);
    EXPECT_EQ(listing.at("items").at(1), nlohmann::ordered_json(item));
    EXPECT_EQ(nlohmann::ordered_json(ClaimRecordingResponse{item}).dump(),
              R"({"item":)" + nlohmann::ordered_json(item).dump() + "}");
    EXPECT_EQ(nlohmann::ordered_json(StatusResponse{"discarded"}).dump(),
              R"({"status":"discarded"})");
}

TEST(PendingRecordingResponse, EscapesOnlyWhatJsonRequires) {
    StoredRecording recording = recording_in("pending_claim", false);
    recording.title = "Caf\xc3\xa9 \"q\"\\\n/";
    const auto text = nlohmann::ordered_json(pending_recording_response(recording)).dump();
    EXPECT_NE(text.find(R"("title":"Caf)" "\xc3\xa9" R"( \"q\"\\\n/")"), std::string::npos) << text;
}

}  // namespace
