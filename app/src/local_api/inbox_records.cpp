/*
 * Turns the inbox reply records into JSON. nlohmann finds these `to_json` overloads by argument
 * type, so the list and claim records reuse the one for a single entry. `ordered_json` keeps
 * insertion order, which makes the order of the assignments the order of the keys.
 */
#include "local_api/inbox_records.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::ordered_json& json, const PendingRecordingResponse& response) {
    const StoredRecording& entry = response.entry;
    json = nlohmann::ordered_json::object();
    json["id"] = entry.id;
    json["title"] = entry.title;
    json["state"] = entry.state.text();
    json["createdAt"] = entry.created_at;
    json["durationSeconds"] = entry.duration_seconds;
    json["sizeBytes"] = entry.size_bytes;
    // Calls the method to get the effective type, not a stored field.
    json["audioMimeType"] = entry.audio_mime_type();
    json["claimed"] = shows_claimed(entry);
}

void to_json(nlohmann::ordered_json& json, const PendingRecordingsResponse& response) {
    json = nlohmann::ordered_json::object();
    // Set before the loop so that an empty listing still gives {"items": []}.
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
    return PendingRecordingResponse{recording};
}
