/*
 * Answers the HTTP calls that start, stop and look up a recording. A handler checks the caller,
 * asks the recorder, then puts the result into a response struct that a `to_json_text` overload
 * writes out. Starting and stopping go through the blocking pool, while the lookup calls the
 * recorder directly from the coroutine. A failed start or stop becomes a plain text reply whose
 * status depends on the kind of error. No state is kept here: recorder and inbox are reached
 * through `AppState`.
 */
#include "local_api/recording_routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "http/extractors.h"
#include "http/json_reply.h"
#include "local_api/authorization.h"
#include "os/runtime.h"

namespace {

constexpr std::string_view kStatusRecording = "recording";

// An absent value becomes JSON null instead of dropping the key, so a client finds the same keys
// whether or not a recording runs. Both branches name the JSON type because the conditional
// operator needs a common one.
nlohmann::ordered_json nullable(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

/// The status each failure is answered with.
unsigned status_of(const RecordingError& error) {
    // `std::visit` does not compile for an alternative that no overload accepts, so a new kind of
    // error has to be given its status here.
    struct Status {
        unsigned operator()(const RecordingError::ModeRequired&) const { return 400; }
        unsigned operator()(const RecordingError::InvalidSource&) const { return 400; }
        unsigned operator()(const RecordingError::Closing&) const { return 503; }
        unsigned operator()(const RecordingError::AlreadyActive&) const { return 409; }
        unsigned operator()(const RecordingError::NoActiveRecording&) const { return 409; }
        unsigned operator()(const RecordingError::OutputPath&) const { return 500; }
        unsigned operator()(const RecordingError::CaptureStart&) const { return 503; }
        unsigned operator()(const RecordingError::CleanupFailed&) const { return 500; }
        unsigned operator()(const RecordingError::CaptureStop&) const { return 500; }
        unsigned operator()(const RecordingError::CaptureStopAudioKept&) const { return 500; }
        unsigned operator()(const RecordingError::NotSavedAudioKept&) const { return 500; }
    };
    return std::visit(Status{}, error.which());
}

http::Response error_reply(const RecordingError& error) {
    return http::Response::text(status_of(error), error.text());
}

}  // namespace

std::string to_json_text(const StartRecordingResponse& response) {
    // `ordered_json` writes keys in the order they were first assigned, so moving these lines
    // changes the text of the reply.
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
    // `json["item"]` creates the entry as null and passes it by reference, to be filled in place.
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
    // The error side is already a finished response, so it goes out as it is.
    if (!body) co_return std::move(body.error());
    if (!is_authorized(request, state)) co_return pairing_required();
    // The handler's frame outlives the blocking work it awaits: capture by reference.
    const RecordingPlace place = state.recording_place();
    auto started = co_await run_blocking(*request.blocking_pool,
                                         [&] { return state.recorder->start(place, *body); });
    if (!started) co_return error_reply(started.error());
    co_return http::Response::json(to_json_text(StartRecordingResponse{
        std::string(kStatusRecording), started->id, started->title, started->started_at.text()}));
}

boost::asio::awaitable<http::Response> stop_recording(const AppState& state,
                                                      const http::Request& request) {
    if (!is_authorized(request, state)) co_return pairing_required();
    // The reference capture holds for the same reason as in `start_recording`: this frame stays
    // suspended until the blocking call is back.
    auto stopped = co_await run_blocking(*request.blocking_pool,
                                         [&] { return state.recorder->stop(*state.inbox); });
    if (!stopped) co_return error_reply(stopped.error());
    co_return http::Response::json(to_json_text(
        StopRecordingResponse{stopped->state.text(), pending_recording_response(*stopped)}));
}

boost::asio::awaitable<http::Response> current_recording(const AppState& state,
                                                         const http::Request& request) {
    if (!is_authorized(request, state)) co_return pairing_required();
    co_return http::Response::json(to_json_text(current_recording_response(state)));
}

CurrentRecordingResponse current_recording_response(const AppState& state) {
    // One call supplies all the fields, so they describe the same recording; asking again for each
    // field could mix two.
    const std::optional<ActiveRecording> recording = state.recorder->current();
    // The struct's defaults give the idle answer: `recording` is false and the four optional
    // fields are written as null.
    if (!recording) return {};
    return {true, recording->id, recording->title, std::string(source_text(recording->source)),
            recording->started_at.text()};
}
