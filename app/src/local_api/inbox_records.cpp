#include "local_api/inbox_records.h"

#include <nlohmann/json.hpp>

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
        .state = recording.state.text(),
        .created_at = recording.created_at,
        .duration_seconds = recording.duration_seconds,
        .size_bytes = recording.size_bytes,
        .audio_mime_type = recording.audio_mime_type(),
        .claimed = shows_claimed(recording),
    };
}
