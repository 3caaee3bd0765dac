/*
 * Pins the JSON that the local API writes for a recording and for the replies that wrap one. A
 * StoredRecording built by recording_in goes through pending_recording_response into
 * nlohmann::ordered_json, and the dumped text or single fields are compared. ordered_json keeps
 * keys in insertion order, so comparing a whole dump fixes key order and spacing as well as
 * values.
 */
#include "local_api/inbox_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// WritesKeysInOrderCompactly repeats these values as literals, so a change here must be made there
// too.
StoredRecording recording_in(std::string state, bool claimed) {
    StoredRecording recording;
    recording.id = "5f0c7c1e-7a3e-4d55-9a59-0d4b7f1c2a10";
    recording.state = RecordingState::from_text(std::move(state));
    recording.title = "Reunion semanal";
    recording.audio_path = "/data/recordings/5f0c7c1e-7a3e-4d55-9a59-0d4b7f1c2a10.wav";
    recording.created_at = "1718000000000";
    recording.duration_seconds = 61;
    recording.size_bytes = 11712044;
    recording.claimed = claimed;
    recording.stored_audio_mime_type = "audio/wav";
    return recording;
}

TEST(PendingRecordingResponse, WritesKeysInOrderCompactly) {
    const auto json =
        nlohmann::ordered_json(pending_recording_response(recording_in("pending_claim", false)));
    // created_at is text and comes out quoted, while duration and size are bare numbers;
    // audio_path does not appear in the output.
    EXPECT_EQ(json.dump(),
              R"({"id":"5f0c7c1e-7a3e-4d55-9a59-0d4b7f1c2a10","title":"Reunion semanal",)"
              R"("state":"pending_claim","createdAt":"1718000000000","durationSeconds":61,)"
              R"("sizeBytes":11712044,"audioMimeType":"audio/wav","claimed":false})");
}

/// The response as the API writes it.
nlohmann::ordered_json shown(const StoredRecording& recording) {
    return nlohmann::ordered_json(pending_recording_response(recording));
}

TEST(PendingRecordingResponse, ClaimedFollowsFlagOrClaimedReviewState) {
    EXPECT_EQ(shown(recording_in("pending_claim", false))["claimed"], false);
    EXPECT_EQ(shown(recording_in("pending_claim", true))["claimed"], true);
    // The state alone is enough here, though the flag is false; uploaded with the same flag is
    // not.
    EXPECT_EQ(shown(recording_in("claimed_review", false))["claimed"], true);
    EXPECT_EQ(shown(recording_in("uploaded", false))["claimed"], false);
}

TEST(PendingRecordingResponse, ShowsEffectiveMediaType) {
    StoredRecording recording = recording_in("pending_claim", false);
    recording.stored_audio_mime_type = "";
    recording.audio_path = "/x/Meeting.m4a";
    // With no stored type the answer follows the path's .m4a ending. Once a type is stored it wins
    // over the path, and its surrounding spaces are dropped.
    EXPECT_EQ(shown(recording)["audioMimeType"], "audio/mp4");
    recording.stored_audio_mime_type = "  audio/ogg ";
    EXPECT_EQ(shown(recording)["audioMimeType"], "audio/ogg");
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
    EXPECT_NE(text.find(R"("title":"Caf)"
                        "\xc3\xa9"
                        R"( \"q\"\\\n/")"),
              std::string::npos)
        << text;
}

}  // namespace
