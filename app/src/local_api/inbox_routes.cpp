/*
 * Serves the recording inbox to paired browsers: listing, claiming, fetching audio, and closing
 * entries. Routes that name a recording start with `authorized_recording_id`, and the operations
 * that change the inbox run on the request's blocking pool so that disk work does not hold up the
 * coroutine's thread. Inbox failures all pass through `inbox_error_reply`, which picks the status
 * code. The handlers take references, so the state and the request must outlive the awaitable.
 */
#include "local_api/inbox_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/extractors.h"
#include "http/json_reply.h"
#include "http/text_codec.h"
#include "local_api/authorization.h"
#include "os/runtime.h"

namespace {

// Must equal the parameter name in the route pattern, ":recording_id".
constexpr std::string_view kRecordingIdParam = "recording_id";
constexpr std::string_view kAudioFileNotFound = "audio file not found";
constexpr std::string_view kAudioResponseFailed = "failed to build audio response";
constexpr std::string_view kStatusUploaded = "uploaded";
constexpr std::string_view kStatusDiscarded = "discarded";

constexpr unsigned kNotFound = 404;
constexpr unsigned kStateConflict = 409;
constexpr unsigned kInternalError = 500;

// Building the `ordered_json` calls the `to_json` overload for the record's type, so a new reply
// record needs one of its own.
template <class Record>
http::Response json_reply(const Record& record) {
    return http::json_reply(nlohmann::ordered_json(record));
}

/// The path parameter first (the framework's rejection), then the pairing check (401).
std::expected<std::string, http::Response> authorized_recording_id(const AppState& state,
                                                                   const http::Request& request) {
    auto recording_id = http::path_param(request, kRecordingIdParam);
    if (!recording_id) return recording_id;
    if (!is_authorized(request, state)) return std::unexpected(pairing_required());
    return recording_id;
}

/// Runs the inbox operation on the blocking pool (it saves the inbox, and a removal deletes the
/// audio first) and answers {"status": `status`} when it happened.
template <class Operation>
boost::asio::awaitable<http::Response> run_operation(const http::Request& request,
                                                     Operation operation, std::string_view status) {
    // `operation` is kept in this coroutine's frame but refers to the caller's locals. That holds
    // because the caller stays suspended on its co_await, frame intact, until the work is done.
    auto done = co_await run_blocking(*request.blocking_pool, operation);
    if (!done) co_return inbox_error_reply(done.error());
    co_return json_reply(StatusResponse{std::string(status)});
}

}  // namespace

// Uses one overload for each kind of error: 404 for an unknown recording, 409 for a refused
// change, 500 when saving or deleting failed. `std::visit` needs an overload for each alternative,
// so a new kind of error has to be given a status here before the code builds.
http::Response inbox_error_reply(const InboxError& error) {
    struct Status {
        unsigned operator()(const InboxError::NotFound&) const { return kNotFound; }
        unsigned operator()(const InboxError::Refused&) const { return kStateConflict; }
        unsigned operator()(const InboxError::NotSaved&) const { return kInternalError; }
        unsigned operator()(const InboxError::AudioNotDeleted&) const { return kInternalError; }
    };
    return http::Response::text(std::visit(Status{}, error.which()), error.text());
}

boost::asio::awaitable<http::Response> list_pending(const AppState& state,
                                                    const http::Request& request) {
    if (!is_authorized(request, state)) co_return pairing_required();
    // Works on what `entries()` returns and runs without the blocking pool, as it neither saves
    // the inbox nor opens audio.
    co_return json_reply(
        PendingRecordingsResponse{collect_pending_recordings(state.inbox->entries())});
}

boost::asio::awaitable<http::Response> claim_recording(const AppState& state,
                                                       const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    Inbox& inbox = *state.inbox;
    // The lambda borrows `inbox` and `recording_id`; both stay valid because this frame waits for
    // the pool to finish.
    auto claimed =
        co_await run_blocking(*request.blocking_pool, [&] { return inbox.claim(*recording_id); });
    if (!claimed) co_return inbox_error_reply(claimed.error());
    // Builds the reply from the recording that the claim returned, so the client sees its state
    // after the change.
    co_return json_reply(ClaimRecordingResponse{pending_recording_response(*claimed)});
}

boost::asio::awaitable<http::Response> get_recording_audio(const AppState& state,
                                                           const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    // A gate as well as a lookup: when it fails, the request ends with the inbox's error before a
    // file is touched.
    const auto recording = state.inbox->claimed(*recording_id);
    if (!recording) co_return inbox_error_reply(recording.error());
    // The file is opened and measured here; its bytes are read in chunks while they are sent.
    auto file = co_await run_blocking(*request.blocking_pool,
                                      [&] { return http::FileBody::open(recording->audio_path); });
    // Each failure to open the file gives this same 404, whatever the cause on disk.
    if (!file) co_return http::Response::text(kNotFound, std::string(kAudioFileNotFound));
    std::string media_type = recording->audio_mime_type();
    // The type is sent as a response header, so a value with bytes a header cannot carry ends in a
    // 500 instead of a broken response.
    if (!http::is_header_value(media_type)) {
        co_return http::Response::text(kInternalError, std::string(kAudioResponseFailed));
    }
    co_return http::Response::file_body(std::move(*file), std::move(media_type));
}

boost::asio::awaitable<http::Response> mark_uploaded(const AppState& state,
                                                     const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    Inbox& inbox = *state.inbox;
    // The lambda is passed by value, while the id it refers to stays in this frame until the inner
    // coroutine returns.
    co_return co_await run_operation(
        request, [&] { return inbox.mark_uploaded(*recording_id); }, kStatusUploaded);
}

boost::asio::awaitable<http::Response> mark_processed(const AppState& state,
                                                      const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    Inbox& inbox = *state.inbox;
    // Answers "discarded", the same text as `discard_recording`, though it runs a different inbox
    // operation; clients cannot tell the two apart by the reply.
    co_return co_await run_operation(
        request, [&] { return inbox.mark_processed(*recording_id); }, kStatusDiscarded);
}

boost::asio::awaitable<http::Response> discard_recording(const AppState& state,
                                                         const http::Request& request) {
    auto recording_id = authorized_recording_id(state, request);
    if (!recording_id) co_return std::move(recording_id.error());
    Inbox& inbox = *state.inbox;
    co_return co_await run_operation(
        request, [&] { return inbox.discard(*recording_id); }, kStatusDiscarded);
}

// Depends on nothing but its argument. Entries for which `is_waiting` is false are left out, and
// the rest keep their order.
std::vector<PendingRecordingResponse> collect_pending_recordings(
    const std::vector<StoredRecording>& recordings) {
    std::vector<PendingRecordingResponse> items;
    for (const StoredRecording& recording : recordings) {
        if (is_waiting(recording)) items.push_back(pending_recording_response(recording));
    }
    return items;
}
