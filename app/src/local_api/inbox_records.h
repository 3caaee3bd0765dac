#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

/// Recording state texts, compared byte for byte.
inline constexpr std::string_view kStatePendingClaim = "pending_claim";
inline constexpr std::string_view kStateClaimedReview = "claimed_review";
inline constexpr std::string_view kStateUploaded = "uploaded";
/// Named by the rules as finished; never stored.
inline constexpr std::string_view kStateProcessed = "processed";
inline constexpr std::string_view kStateDiscarded = "discarded";

/// The status every refusal of a state rule answers with.
inline constexpr unsigned kStateConflictStatus = 409;

/// One inbox entry as the API shows it.
struct PendingRecordingResponse {
    std::string id;
    std::string title;
    std::string state;
    std::string created_at;
    std::uint64_t duration_seconds = 0;
    std::uint64_t size_bytes = 0;
    std::string audio_mime_type;
    bool claimed = false;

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

/// The inbox state rules. Each is pure; a refusal carries the text answered with status 409.
using StateRuleResult = std::expected<void, std::string>;

StateRuleResult ensure_recording_can_claim(const StoredRecording& recording);
/// The audio download.
StateRuleResult ensure_recording_is_claimed(const StoredRecording& recording);
StateRuleResult ensure_recording_can_mark_uploaded(const StoredRecording& recording);
StateRuleResult ensure_recording_can_mark_processed(const StoredRecording& recording);
StateRuleResult ensure_recording_can_discard(const StoredRecording& recording);
