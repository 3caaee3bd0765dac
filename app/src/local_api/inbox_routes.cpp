#include "local_api/inbox_routes.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/extractors.h"
#include "http/json_reply.h"
#include "http/text_codec.h"
#include "local_api/authorization.h"
#include "runtime.h"
#include "store.h"
#include "text.h"

namespace {

constexpr std::string_view kRecordingIdParam = "recording_id";
constexpr std::string_view kRecordingNotFound = "recording not found";
constexpr std::string_view kAudioFileNotFound = "audio file not found";
constexpr std::string_view kAudioResponseFailed = "failed to build audio response";
constexpr std::string_view kDeleteAudioFailed = "failed to delete local audio: ";
constexpr std::string_view kStatusUploaded = "uploaded";
constexpr std::string_view kStatusDiscarded = "discarded";

constexpr unsigned kNotFound = 404;
constexpr unsigned kInternalError = 500;

using StateRule = StateRuleResult (*)(const StoredRecording&);

http::Response recording_not_found() {
    return http::Response::text(kNotFound, std::string(kRecordingNotFound));
}
http::Response refused(std::string text) {
    return http::Response::text(kStateConflictStatus, std::move(text));
}
http::Response store_failed(const HelperStoreError& error) {
    return http::Response::text(kInternalError, error.text());
}

template <class Record>
http::Response json_reply(const Record& record) {
    return http::json_reply(nlohmann::ordered_json(record));
}

/// The first entry with the id, byte for byte. Call with the inbox lock held.
StoredRecording* find_recording(std::vector<StoredRecording>& recordings,
                                const std::string& recording_id) {
    for (StoredRecording& recording : recordings) {
        if (recording.id == recording_id) return &recording;
    }
    return nullptr;
}

std::optional<StoredRecording> copy_recording(const AppState& state,
                                              const std::string& recording_id) {
    std::lock_guard lock(state.pending_recordings->mutex);
    const StoredRecording* recording =
        find_recording(state.pending_recordings->value, recording_id);
    if (recording == nullptr) return std::nullopt;
    return *recording;
}

/// The success answer, or the error answer.
using Outcome = std::expected<http::Response, http::Response>;

/// Under the inbox lock: finds the entry, applies the rule and, when it allows, `change`, which
/// changes the entry and gives the success answer.
template <class Change>
Outcome change_in_place(const AppState& state, const std::string& recording_id, StateRule rule,
                        Change& change) {
    std::lock_guard lock(state.pending_recordings->mutex);
    StoredRecording* recording = find_recording(state.pending_recordings->value, recording_id);
    if (recording == nullptr) return std::unexpected(recording_not_found());
    if (auto allowed = rule(*recording); !allowed) return std::unexpected(refused(allowed.error()));
    return change(*recording);
}

/// Changes the entry in memory, then saves the whole inbox on the blocking pool; a failed save
/// answers 500 and the change stays in memory.
template <class Change>
boost::asio::awaitable<http::Response> change_recording(const AppState& state,
                                                        const std::string& recording_id,
                                                        const http::Request& request,
                                                        StateRule rule, Change change) {
    Outcome outcome = change_in_place(state, recording_id, rule, change);
    if (!outcome) co_return std::move(outcome.error());
    auto saved = co_await run_blocking(*request.blocking_pool,
                                       [&state] { return state.persist_recordings(); });
    if (!saved) co_return store_failed(saved.error());
    co_return std::move(*outcome);
}

/// Deletes the audio, then removes the entry; both on the blocking pool.
boost::asio::awaitable<http::Response> remove_recording(const AppState& state,
                                                        const std::string& recording_id,
                                                        const http::Request& request,
                                                        StateRule rule) {
    const std::optional<StoredRecording> recording = copy_recording(state, recording_id);
    if (!recording) co_return recording_not_found();
    if (auto allowed = rule(*recording); !allowed) co_return refused(allowed.error());
    auto removed = co_await run_blocking(
        *request.blocking_pool, [&]() -> std::expected<StoredRecording, http::Response> {
            if (auto deleted = delete_audio_if_present(recording->audio_path); !deleted) {
                return std::unexpected(http::Response::text(kInternalError, deleted.error()));
            }
            return remove_pending_recording_by_id(state, recording_id);
        });
    if (!removed) co_return std::move(removed.error());
    co_return json_reply(StatusResponse{std::string(kStatusDiscarded)});
}

/// The path parameter first (the framework's rejection), then the pairing check (401).
std::expected<std::string, http::Response> authorized_recording_id(const AppState& state,
                                                                   const http::Request& request) {
    auto recording_id = http::path_param(request, kRecordingIdParam);
    if (!recording_id) return recording_id;
    if (!is_authorized(request, state)) return std::unexpected(pairing_required());
    return recording_id;
}

}  // namespace

boost::asio::awaitable<http::Response> list_pending(const AppState& state,
                                                    const http::Request& request) {
    if (!is_authorized(request, state)) co_return pairing_required();
    PendingRecordingsResponse listing;
    {
        std::lock_guard lock(state.pending_recordings->mutex);
        listing.items = collect_pending_recordings(state.pending_recordings->value);
    }
    co_return json_reply(listing);
}

boost::asio::awaitable<http::Response> claim_recording(const AppState& state,
                                                       const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    co_return co_await change_recording(
        state, *recording_id, request, ensure_recording_can_claim, [](StoredRecording& recording) {
            recording.state = kStateClaimedReview;
            recording.claimed = true;
            return json_reply(ClaimRecordingResponse{pending_recording_response(recording)});
        });
}

boost::asio::awaitable<http::Response> get_recording_audio(const AppState& state,
                                                           const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    const std::optional<StoredRecording> recording = copy_recording(state, *recording_id);
    if (!recording) co_return recording_not_found();
    if (auto allowed = ensure_recording_is_claimed(*recording); !allowed) {
        co_return refused(allowed.error());
    }
    // The file is opened and measured here; its bytes are read in chunks while they are sent.
    auto file = co_await run_blocking(*request.blocking_pool,
                                      [&] { return http::FileBody::open(recording->audio_path); });
    if (!file) co_return http::Response::text(kNotFound, std::string(kAudioFileNotFound));
    std::string media_type = recording->audio_mime_type();
    if (!http::is_header_value(media_type)) {
        co_return http::Response::text(kInternalError, std::string(kAudioResponseFailed));
    }
    co_return http::Response::file_body(std::move(*file), std::move(media_type));
}

boost::asio::awaitable<http::Response> mark_uploaded(const AppState& state,
                                                     const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    co_return co_await change_recording(
        state, *recording_id, request, ensure_recording_can_mark_uploaded,
        [](StoredRecording& recording) {
            recording.state = kStateUploaded;
            recording.claimed = true;
            return json_reply(StatusResponse{std::string(kStatusUploaded)});
        });
}

boost::asio::awaitable<http::Response> mark_processed(const AppState& state,
                                                      const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    co_return co_await remove_recording(state, *recording_id, request,
                                        ensure_recording_can_mark_processed);
}

boost::asio::awaitable<http::Response> discard_recording(const AppState& state,
                                                         const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    co_return co_await remove_recording(state, *recording_id, request,
                                        ensure_recording_can_discard);
}

std::vector<PendingRecordingResponse> collect_pending_recordings(
    const std::vector<StoredRecording>& recordings) {
    std::vector<PendingRecordingResponse> items;
    for (const StoredRecording& recording : recordings) {
        if (recording.state == kStatePendingClaim || recording.state == kStateClaimedReview) {
            items.push_back(pending_recording_response(recording));
        }
    }
    return items;
}

std::expected<void, std::string> delete_audio_if_present(const std::string& audio_path) {
    if (is_blank(audio_path)) return {};
    if (::unlink(audio_path.c_str()) == 0 || errno == ENOENT) return {};
    const std::error_code error(errno, std::system_category());
    return std::unexpected(std::string(kDeleteAudioFailed) + os_error_text(error));
}

std::expected<StoredRecording, http::Response> remove_pending_recording_by_id(
    const AppState& state, const std::string& recording_id) {
    std::optional<StoredRecording> removed;
    {
        std::lock_guard lock(state.pending_recordings->mutex);
        auto& recordings = state.pending_recordings->value;
        if (StoredRecording* found = find_recording(recordings, recording_id)) {
            removed = std::move(*found);
            recordings.erase(recordings.begin() + (found - recordings.data()));
        }
    }
    if (!removed) return std::unexpected(recording_not_found());
    if (auto saved = state.persist_recordings(); !saved) {
        return std::unexpected(store_failed(saved.error()));
    }
    return std::move(*removed);
}
