#include "local_api/inbox_records.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace {

constexpr std::string_view kAlreadyClaimed = "recording already claimed";
constexpr std::string_view kAlreadyUploaded = "recording already uploaded";
constexpr std::string_view kAlreadyProcessed = "recording already processed";
constexpr std::string_view kAlreadyDiscarded = "recording already discarded";
constexpr std::string_view kMustBeClaimed = "recording must be claimed before import";
constexpr std::string_view kCannotClaimFrom = "recording cannot be claimed from ";
constexpr std::string_view kCannotImportFrom = "recording cannot be imported from ";
constexpr std::string_view kCannotMarkUploadedFrom = "recording cannot be marked uploaded from ";
constexpr std::string_view kCannotMarkProcessedFrom = "recording cannot be marked processed from ";
constexpr std::string_view kCannotDiscardFrom = "recording cannot be discarded from ";

StateRuleResult refuse(std::string_view text) { return std::unexpected(std::string(text)); }

StateRuleResult refuse_from(std::string_view text, const StoredRecording& recording) {
    std::string message(text);
    message += recording.state;
    return std::unexpected(std::move(message));
}

bool in_state(const StoredRecording& recording, std::string_view state) {
    return recording.state == state;
}

bool is_finished(const StoredRecording& recording) {
    return in_state(recording, kStateProcessed) || in_state(recording, kStateDiscarded);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const PendingRecordingResponse& response) {
    json = nlohmann::ordered_json::object();
    json["id"] = response.id;
    json["title"] = response.title;
    json["state"] = response.state;
    json["createdAt"] = response.created_at;
    json["durationSeconds"] = response.duration_seconds;
    json["sizeBytes"] = response.size_bytes;
    json["audioMimeType"] = response.audio_mime_type;
    json["claimed"] = response.claimed;
}

void to_json(nlohmann::ordered_json& json, const PendingRecordingsResponse& response) {
    json = nlohmann::ordered_json::object();
    json["items"] = nlohmann::ordered_json::array();
    for (const auto& item : response.items) json["items"].push_back(item);
}

void to_json(nlohmann::ordered_json& json, const ClaimRecordingResponse& response) {
    json = nlohmann::ordered_json::object();
    json["item"] = response.item;
}

void to_json(nlohmann::ordered_json& json, const StatusResponse& response) {
    json = nlohmann::ordered_json::object();
    json["status"] = response.status;
}

PendingRecordingResponse pending_recording_response(const StoredRecording& recording) {
    return PendingRecordingResponse{
        .id = recording.id,
        .title = recording.title,
        .state = recording.state,
        .created_at = recording.created_at,
        .duration_seconds = recording.duration_seconds,
        .size_bytes = recording.size_bytes,
        .audio_mime_type = recording.audio_mime_type(),
        .claimed = recording.claimed || in_state(recording, kStateClaimedReview),
    };
}

StateRuleResult ensure_recording_can_claim(const StoredRecording& recording) {
    if (in_state(recording, kStatePendingClaim)) return {};
    if (in_state(recording, kStateClaimedReview)) return refuse(kAlreadyClaimed);
    if (in_state(recording, kStateUploaded)) return refuse(kAlreadyUploaded);
    return refuse_from(kCannotClaimFrom, recording);
}

StateRuleResult ensure_recording_is_claimed(const StoredRecording& recording) {
    if (in_state(recording, kStateUploaded) && recording.claimed) return {};
    if (in_state(recording, kStateClaimedReview) && recording.claimed) return {};
    if (in_state(recording, kStatePendingClaim)) return refuse(kMustBeClaimed);
    return refuse_from(kCannotImportFrom, recording);
}

StateRuleResult ensure_recording_can_mark_uploaded(const StoredRecording& recording) {
    if (in_state(recording, kStatePendingClaim)) return refuse(kMustBeClaimed);
    if (in_state(recording, kStateClaimedReview) && recording.claimed) return {};
    if (in_state(recording, kStateUploaded)) return refuse(kAlreadyUploaded);
    return refuse_from(kCannotMarkUploadedFrom, recording);
}

StateRuleResult ensure_recording_can_mark_processed(const StoredRecording& recording) {
    if (is_finished(recording)) return refuse(kAlreadyProcessed);
    if (in_state(recording, kStateUploaded) && recording.claimed) return {};
    return refuse_from(kCannotMarkProcessedFrom, recording);
}

StateRuleResult ensure_recording_can_discard(const StoredRecording& recording) {
    if (is_finished(recording)) return refuse(kAlreadyDiscarded);
    if (in_state(recording, kStateClaimedReview) || in_state(recording, kStatePendingClaim))
        return {};
    return refuse_from(kCannotDiscardFrom, recording);
}
