#include "local_api/health.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "http/json_reply.h"
#include "local_api/authorization.h"

boost::asio::awaitable<http::Response> health(const AppState& state,
                                              const http::Request& request) {
    std::optional<std::string> active_recording_id;
    {
        std::lock_guard lock(state.active_recording->mutex);
        if (state.active_recording->value) active_recording_id = state.active_recording->value->id;
    }
    const bool paired = is_authorized(request, state);
    std::size_t pending_pairings = 0;
    std::size_t pending_recordings = 0;
    {
        // Pending pairings before pending recordings: one of the program's two lock orders.
        std::lock_guard pairings(state.pending_pairings->mutex);
        pending_pairings = state.pending_pairings->value.size();
        std::lock_guard recordings(state.pending_recordings->mutex);
        pending_recordings = state.pending_recordings->value.size();
    }

    nlohmann::ordered_json json;
    json["status"] = "ok";
    json["platform"] = "macos";
    json["paired"] = paired;
    json["recording"] = active_recording_id.has_value();
    json["activeRecordingId"] = active_recording_id ? nlohmann::ordered_json(*active_recording_id)
                                                    : nlohmann::ordered_json(nullptr);
    json["pendingPairings"] = pending_pairings;
    json["pendingRecordings"] = pending_recordings;
    json["hotkey"] = kHelperHotkey;
    co_return http::json_reply(json);
}
