#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app_state.h"
#include "audio_sidecar.h"
#include "http/request.h"
#include "http/response.h"
#include "local_api/inbox_records.h"
#include "recording.h"

/// A refusal of a recording operation: the status and the bare text the API answers with.
struct RecordingRouteError {
    unsigned status;
    std::string text;
};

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

struct ShellStartRecordingResult {
    std::string recording_id;
    std::string title;
    std::string started_at;
};

struct ShellStopRecordingResult {
    std::string recording_id;
    std::string title;
    std::string status;  // "pending_claim"
};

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

/// Everything of a start after authorisation: checks the request, starts the capture child
/// (blocking for up to 45 s) and installs the new session.
std::expected<StartRecordingResponse, RecordingRouteError> start_recording_session(
    const AppState& state, const StartRecordingRequest& request);

using SidecarStopper =
    std::function<std::expected<SidecarStopResult, AudioSidecarError>(ActiveSidecar)>;

/// Takes the session out, stops its child with `stopper` and adds the recording to the inbox.
std::expected<StopRecordingResponse, RecordingRouteError> stop_recording_with_stopper(
    const AppState& state, const SidecarStopper& stopper = stop_sidecar);

/// Both slots emptied together, or 409 when they do not hold one matching session.
std::expected<std::pair<ActiveRecording, ActiveSidecar>, RecordingRouteError> take_active_session(
    const AppState& state);
/// Both slots filled together; when either is taken the new child is terminated.
std::expected<void, RecordingRouteError> install_active_session(const AppState& state,
                                                                ActiveRecording recording,
                                                                ActiveSidecar sidecar);

/// The recording in progress as GET /recordings/current shows it.
CurrentRecordingResponse current_recording_response(const AppState& state);

/// The shell's start and stop: the API's steps without authorisation; a failure is the text the
/// API would answer with.
std::expected<ShellStartRecordingResult, std::string> start_recording_from_shell(
    AppState state, std::string source, std::optional<std::string> title);
std::expected<ShellStopRecordingResult, std::string> stop_recording_from_shell(AppState state);

/// How long quitting waits for the recording in progress to reach the inbox.
inline constexpr std::chrono::seconds kExitStopLimit{5};

/// Before the program exits: stops the recording in progress through the normal stop path (a
/// capture child still running after `limit` is killed and its file kept), then waits, within
/// the same limit, for stops already under way. Prints the recording it saved, or why it could
/// not, on standard error.
void stop_recording_before_exit(const AppState& state,
                                std::chrono::milliseconds limit = kExitStopLimit);

/// Milliseconds since the Unix epoch in decimal, "0" before the epoch.
std::string now_label();
