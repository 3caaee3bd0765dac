#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "inbox/inbox.h"
#include "inbox/store.h"

/// One inbox entry as the API shows it: its fields as stored, but the effective media type, and
/// claimed when the flag is set or the state is "claimed_review".
struct PendingRecordingResponse {
    StoredRecording entry;

    bool operator==(const PendingRecordingResponse&) const = default;
};

/// The inbox listing.
struct PendingRecordingsResponse {
    std::vector<PendingRecordingResponse> items;
};

/// The answer to a claim: the recording after the claim.
struct ClaimRecordingResponse {
    PendingRecordingResponse item;
};

/// {"status": text}.
struct StatusResponse {
    std::string status;
};

/// Keys in the order the API shows them: "id", "title", "state", "createdAt", "durationSeconds",
/// "sizeBytes", "audioMimeType", "claimed".
void to_json(nlohmann::ordered_json& json, const PendingRecordingResponse& response);
/// {"items": [...]}
void to_json(nlohmann::ordered_json& json, const PendingRecordingsResponse& response);
/// {"item": {...}}
void to_json(nlohmann::ordered_json& json, const ClaimRecordingResponse& response);
/// {"status": "..."}
void to_json(nlohmann::ordered_json& json, const StatusResponse& response);

/// The API's view of a stored recording: the effective media type, and claimed when the flag is
/// set or the state is "claimed_review".
PendingRecordingResponse pending_recording_response(const StoredRecording& recording);
