/*
 * Reports the helper's state in one JSON object, gathered from the recorder, the trusted sessions,
 * the pending pairings and the inbox. An unpaired request still gets the full reply, with "paired"
 * false.
 */
#include "local_api/health.h"

#include <mutex>

#include "http/json_reply.h"
#include "local_api/authorization.h"
#include "recording/recorder.h"
#include "shell/tray.h"

boost::asio::awaitable<http::Response> health(const AppState& state, const http::Request& request) {
    std::optional<std::string> active_recording_id;
    // Keeps just the id; "recording" and "activeRecordingId" below both come from this one
    // reading, so they cannot disagree.
    if (auto recording = state.recorder->current()) active_recording_id = std::move(recording->id);
    // Called before the block below because it locks `trusted_sessions` itself; that lock is
    // released on return and so is not held together with the pairings mutex.
    const bool paired = is_authorized(request, state);
    std::size_t pending_pairings = 0;
    std::size_t pending_recordings = 0;
    {
        // Pending pairings before pending recordings: one of the program's two lock orders.
        std::lock_guard pairings(state.pending_pairings->mutex);
        pending_pairings = state.pending_pairings->value.size();
        pending_recordings = state.inbox->size();
    }

    co_return http::Response::json(
        http::JsonObjectWriter()
            .field("status", "ok")
            .field("platform", "macos")
            .field("paired", paired)
            .field("recording", active_recording_id.has_value())
            .field("activeRecordingId", active_recording_id)
            .field("pendingPairings", std::uint64_t{pending_pairings})
            .field("pendingRecordings", std::uint64_t{pending_recordings})
            .field("hotkey", kHelperShortcut)
            .finish());
}
