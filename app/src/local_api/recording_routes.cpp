#include "local_api/recording_routes.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "diagnostics.h"
#include "http/extractors.h"
#include "http/json_reply.h"
#include "local_api/authorization.h"
#include "runtime.h"
#include "text.h"
#include "uuid.h"

namespace {

constexpr std::string_view kStatusRecording = "recording";
constexpr std::string_view kMixedMode = "mixed";
constexpr std::string_view kAudioWav = "audio/wav";
constexpr std::string_view kSidecarStartFailed = "failed to start macOS audio sidecar: ";

RecordingRouteError conflict(std::string text) { return {409, std::move(text)}; }

/// Milliseconds since the Unix epoch, or nothing before the epoch.
std::optional<EpochMillis> epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    if (ms < 0) return std::nullopt;
    return static_cast<EpochMillis>(ms);
}

std::string decimal(EpochMillis value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

/// Whole seconds since `started`, at least 1.
std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    return elapsed.count() < 1 ? 1 : static_cast<std::uint64_t>(elapsed.count());
}

nlohmann::ordered_json nullable(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

/// Removes a capture file that no recording will ever name (a failed or lost start, a stop that
/// kept nothing); a file already gone is fine.
void remove_unreferenced_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

constexpr std::string_view kClosing = "El helper se esta cerrando.";

/// Counts a start or a stop as under way for as long as it lives.
class WorkUnderWay {
  public:
    /// A stop always counts; a start only while the program is not closing (else none).
    static std::unique_ptr<WorkUnderWay> begin(const AppState& state,
                                               std::size_t RecordingWork::* counter) {
        std::lock_guard lock(state.recording_work->mutex);
        if (counter == &RecordingWork::starts && state.recording_work->closing) return nullptr;
        ++(*state.recording_work.*counter);
        return std::unique_ptr<WorkUnderWay>(new WorkUnderWay(state.recording_work, counter));
    }
    ~WorkUnderWay() {
        std::lock_guard lock(work_->mutex);
        --(*work_.*counter_);
        work_->settled.notify_all();
    }
    WorkUnderWay(const WorkUnderWay&) = delete;
    WorkUnderWay& operator=(const WorkUnderWay&) = delete;

  private:
    WorkUnderWay(std::shared_ptr<RecordingWork> work, std::size_t RecordingWork::* counter)
        : work_(std::move(work)), counter_(counter) {}

    std::shared_ptr<RecordingWork> work_;
    std::size_t RecordingWork::* counter_;
};

/// A failed capture's text, saying that what it recorded is in the inbox all the same.
std::string with_kept_note(std::string text) {
    text += text.ends_with('.') ? " " : ". ";
    text += "El audio grabado quedo en el inbox local.";
    return text;
}

http::Response error_reply(const RecordingRouteError& error) {
    return http::Response::text(error.status, error.text);
}

}  // namespace

std::string to_json_text(const StartRecordingResponse& response) {
    nlohmann::ordered_json json;
    json["status"] = response.status;
    json["recordingId"] = response.recording_id;
    json["title"] = response.title;
    json["startedAt"] = response.started_at;
    return http::compact_json(json);
}

std::string to_json_text(const StopRecordingResponse& response) {
    nlohmann::ordered_json json;
    json["status"] = response.status;
    to_json(json["item"], response.item);
    return http::compact_json(json);
}

std::string to_json_text(const CurrentRecordingResponse& response) {
    nlohmann::ordered_json json;
    json["recording"] = response.recording;
    json["recordingId"] = nullable(response.recording_id);
    json["title"] = nullable(response.title);
    json["source"] = nullable(response.source);
    json["startedAt"] = nullable(response.started_at);
    return http::compact_json(json);
}

boost::asio::awaitable<http::Response> start_recording(const AppState& state,
                                                       const http::Request& request) {
    auto body = http::json_body(request, kStartRecordingRequest);
    if (!body) co_return std::move(body.error());
    if (!is_authorized(request, state)) co_return pairing_required();
    // The handler's frame outlives the blocking work it awaits: capture by reference.
    auto started = co_await run_blocking(*request.blocking_pool,
                                         [&] { return start_recording_session(state, *body); });
    if (!started) co_return error_reply(started.error());
    co_return http::Response::json(to_json_text(*started));
}

boost::asio::awaitable<http::Response> stop_recording(const AppState& state,
                                                      const http::Request& request) {
    if (!is_authorized(request, state)) co_return pairing_required();
    auto stopped = co_await run_blocking(*request.blocking_pool,
                                         [&] { return stop_recording_with_stopper(state); });
    if (!stopped) co_return error_reply(stopped.error());
    co_return http::Response::json(to_json_text(*stopped));
}

boost::asio::awaitable<http::Response> current_recording(const AppState& state,
                                                         const http::Request& request) {
    if (!is_authorized(request, state)) co_return pairing_required();
    co_return http::Response::json(to_json_text(current_recording_response(state)));
}

std::string now_label() { return decimal(epoch_millis().value_or(0)); }

std::expected<StartRecordingResponse, RecordingRouteError> start_recording_session(
    const AppState& state, const StartRecordingRequest& request) {
    if (request.mode != kMixedMode)
        return std::unexpected(RecordingRouteError{400, "mixed mode is required"});
    if (request.source != "hotkey" && request.source != "web") {
        return std::unexpected(RecordingRouteError{400, "recording source is invalid"});
    }
    const auto in_flight = WorkUnderWay::begin(state, &RecordingWork::starts);
    if (!in_flight) return std::unexpected(RecordingRouteError{503, std::string(kClosing)});
    bool busy;
    {
        std::lock_guard lock(state.active_recording->mutex);
        busy = state.active_recording->value.has_value();
    }
    if (!busy) {
        std::lock_guard lock(state.active_sidecar->mutex);
        busy = state.active_sidecar->value != nullptr;
    }
    if (busy) return std::unexpected(conflict("recording already active"));

    ActiveRecording recording;
    recording.id = uuid_text(new_uuid_v4());
    recording.title = request.normalized_title();
    recording.source = request.source;
    recording.started_at_ms = epoch_millis().value_or(0);
    recording.started_at = now_label();
    recording.started_at_steady = std::chrono::steady_clock::now();

    auto output_path = state.prepare_recording_output_path(recording.id);
    if (!output_path)
        return std::unexpected(RecordingRouteError{500, std::move(output_path.error())});

    auto sidecar = start_sidecar(recording.id, *output_path, recording.title);
    if (!sidecar) {
        remove_unreferenced_file(*output_path);
        const std::string text = sidecar.error().text();
        print_diagnostic(std::string(kSidecarStartFailed) + text);
        return std::unexpected(RecordingRouteError{503, text});
    }
    StartRecordingResponse response{std::string(kStatusRecording), recording.id, recording.title,
                                    recording.started_at};
    if (auto installed = install_active_session(state, std::move(recording), std::move(*sidecar));
        !installed) {
        remove_unreferenced_file(*output_path);  // the losing child's file
        return std::unexpected(std::move(installed.error()));
    }
    return response;
}

std::expected<void, RecordingRouteError> install_active_session(const AppState& state,
                                                                ActiveRecording recording,
                                                                ActiveSidecar sidecar) {
    std::lock_guard recording_lock(state.active_recording->mutex);
    std::lock_guard sidecar_lock(state.active_sidecar->mutex);
    auto& recording_slot = state.active_recording->value;
    auto& sidecar_slot = state.active_sidecar->value;
    if (!recording_slot && !sidecar_slot) {
        // Allocate before touching either slot, so a failure leaves both empty.
        auto owned = std::make_unique<ActiveSidecar>(std::move(sidecar));
        recording_slot = std::move(recording);
        sidecar_slot = std::move(owned);
        return {};
    }
    // A start that raced with another: the new child goes, the running session stays.
    if (auto terminated = terminate_sidecar(std::move(sidecar)); !terminated) {
        return std::unexpected(RecordingRouteError{
            500,
            "recording already active and sidecar cleanup failed: " + terminated.error().text()});
    }
    return std::unexpected(conflict("recording already active"));
}

std::expected<std::pair<ActiveRecording, ActiveSidecar>, RecordingRouteError> take_active_session(
    const AppState& state) {
    std::lock_guard recording_lock(state.active_recording->mutex);
    std::lock_guard sidecar_lock(state.active_sidecar->mutex);
    auto& recording_slot = state.active_recording->value;
    auto& sidecar_slot = state.active_sidecar->value;
    if (!recording_slot && !sidecar_slot) return std::unexpected(conflict("no active recording"));
    if (!recording_slot) return std::unexpected(conflict("active recording missing"));
    if (!sidecar_slot) return std::unexpected(conflict("capture session missing"));
    if (recording_slot->id != sidecar_slot->recording_id) {
        return std::unexpected(conflict("capture session does not match active recording"));
    }
    std::pair<ActiveRecording, ActiveSidecar> session{std::move(*recording_slot),
                                                      std::move(*sidecar_slot)};
    recording_slot.reset();
    sidecar_slot.reset();
    return session;
}

std::expected<StopRecordingResponse, RecordingRouteError> stop_recording_with_stopper(
    const AppState& state, const SidecarStopper& stopper) {
    // Counted before the session leaves its slots: quitting, which finds no recording there,
    // still waits for this stop to save it.
    const auto in_flight = WorkUnderWay::begin(state, &RecordingWork::stops);
    auto session = take_active_session(state);
    if (!session) return std::unexpected(std::move(session.error()));
    auto& [recording, sidecar] = *session;
    const std::filesystem::path output_path = sidecar.output_path;

    auto stopped = stopper(std::move(sidecar));
    // A capture that failed at stop (or whose child is gone) still lands in the inbox with what
    // its file holds; the answer says it failed.
    std::optional<std::string> failure;
    if (!stopped) {
        failure = stopped.error().text();
        auto kept = read_kept_audio(output_path);
        if (!kept) {
            remove_unreferenced_file(output_path);
            return std::unexpected(RecordingRouteError{500, std::move(*failure)});
        }
        std::uint64_t duration = kept->duration_seconds;
        const auto* exited = stopped.error().get_if<AudioSidecarError::ExitedBeforeReady>();
        if (exited && exited->kept_duration_seconds) duration = *exited->kept_duration_seconds;
        stopped =
            SidecarStopResult{to_valid_utf8(output_path.native()), duration, kept->size_bytes};
    }

    StoredRecording stored;
    stored.id = recording.id;
    stored.state = std::string(kStatePendingClaim);
    stored.title = recording.title;
    stored.audio_path = stopped->output_path;
    stored.created_at = recording.started_at;
    stored.duration_seconds = stopped->duration_seconds != 0
                                  ? stopped->duration_seconds
                                  : elapsed_seconds(recording.started_at_steady);
    stored.size_bytes = stopped->size_bytes;
    stored.claimed = false;
    stored.stored_audio_mime_type = std::string(kAudioWav);
    StopRecordingResponse response{std::string(kStatePendingClaim),
                                   pending_recording_response(stored)};
    {
        std::lock_guard lock(state.pending_recordings->mutex);
        state.pending_recordings->value.push_back(std::move(stored));
    }
    if (auto persisted = state.persist_recordings(); !persisted) {
        return std::unexpected(RecordingRouteError{500, persisted.error().text()});
    }
    if (failure) return std::unexpected(RecordingRouteError{500, with_kept_note(*failure)});
    return response;
}

CurrentRecordingResponse current_recording_response(const AppState& state) {
    std::optional<ActiveRecording> recording;
    {
        std::lock_guard lock(state.active_recording->mutex);
        recording = state.active_recording->value;
    }
    if (!recording) return {};
    return {true, recording->id, recording->title, recording->source, recording->started_at};
}

std::expected<ShellStartRecordingResult, std::string> start_recording_from_shell(
    AppState state, std::string source, std::optional<std::string> title) {
    const StartRecordingRequest request{std::string(kMixedMode), std::move(source),
                                        std::move(title)};
    auto started = start_recording_session(state, request);
    if (!started) return std::unexpected(std::move(started.error().text));
    return ShellStartRecordingResult{std::move(started->recording_id), std::move(started->title),
                                     std::move(started->started_at)};
}

std::expected<ShellStopRecordingResult, std::string> stop_recording_from_shell(AppState state) {
    auto stopped = stop_recording_with_stopper(state);
    if (!stopped) return std::unexpected(std::move(stopped.error().text));
    return ShellStopRecordingResult{std::move(stopped->item.id), std::move(stopped->item.title),
                                    std::string(kStatePendingClaim)};
}

void stop_recording_before_exit(const AppState& state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const SidecarStopper within_limit = [deadline](ActiveSidecar sidecar) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return stop_sidecar_within(std::move(sidecar),
                                   std::max(left, std::chrono::milliseconds(0)));
    };
    {
        // No new start; the ones under way install their recording (or fail) first.
        std::unique_lock lock(state.recording_work->mutex);
        state.recording_work->closing = true;
        state.recording_work->settled.wait_until(lock, deadline,
                                                 [&] { return state.recording_work->starts == 0; });
    }
    std::optional<std::string> id;
    {
        std::lock_guard lock(state.active_recording->mutex);
        if (state.active_recording->value) id = state.active_recording->value->id;
    }
    if (id) {
        auto stopped = stop_recording_with_stopper(state, within_limit);
        if (stopped) {
            print_diagnostic("macOS helper recording saved before exit: " + *id);
        } else {
            print_diagnostic("failed to stop macOS helper recording before exit: " +
                             stopped.error().text);
        }
    }
    // Stops already under way (an API request, the shortcut) finish their save first.
    std::unique_lock lock(state.recording_work->mutex);
    state.recording_work->settled.wait_until(lock, deadline,
                                             [&] { return state.recording_work->stops == 0; });
}
