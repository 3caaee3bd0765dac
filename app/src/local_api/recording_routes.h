#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app_state.h"
#include "http/request.h"
#include "http/response.h"
#include "local_api/inbox_records.h"
#include "recording/recorder.h"

struct StartRecordingResponse {
    std::string status;  // "recording"
    std::string recording_id;
    std::string title;
    std::string started_at;
};

struct StopRecordingResponse {
    std::string status;  // "pending_claim"
    PendingRecordingResponse item;
};

struct CurrentRecordingResponse {
    bool recording = false;
    std::optional<std::string> recording_id;
    std::optional<std::string> title;
    std::optional<std::string> source;
    std::optional<std::string> started_at;
};

/// Compact JSON, keys in the API's order, absent values as null.
std::string to_json_text(const StartRecordingResponse& response);
std::string to_json_text(const StopRecordingResponse& response);
std::string to_json_text(const CurrentRecordingResponse& response);

/// POST /recordings/start (body `StartRecordingRequest`): starts the capture child on the
/// blocking pool and answers with the new recording.
boost::asio::awaitable<http::Response> start_recording(const AppState& state,
                                                       const http::Request& request);
/// POST /recordings/stop: stops the capture child on the blocking pool and answers with the new
/// inbox entry.
boost::asio::awaitable<http::Response> stop_recording(const AppState& state,
                                                      const http::Request& request);
/// GET /recordings/current.
boost::asio::awaitable<http::Response> current_recording(const AppState& state,
                                                         const http::Request& request);

/// The recording in progress as GET /recordings/current shows it.
CurrentRecordingResponse current_recording_response(const AppState& state);
