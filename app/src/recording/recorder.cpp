/*
 * Takes a recording from a start request to an inbox entry. A start checks the request, has its
 * file placed, writes a record beside it and launches the capture child, then puts recording and
 * child into their slots together. A stop empties both slots in one step, ends the child with no
 * lock held, and builds the entry from the child's result or, failing that, from what the file
 * holds. Starts and stops register with the work counter before touching the slots, which is what
 * lets the exit path close, stop and wait in that order.
 */
#include "recording/recorder.h"

#include <algorithm>
#include <cstdio>

#include "diagnostics.h"
#include "os/uuid.h"
#include "recording/recording_record.h"
#include "recording/sidecar_frames.h"
#include "text.h"
#include "wave_header.h"

const http::RecordSchema<StartRecordingRequest> kStartRecordingRequest{
    "StartRecordingRequest",
    {http::field("mode", &StartRecordingRequest::mode),
     http::field("source", &StartRecordingRequest::source),
     http::field("title", &StartRecordingRequest::title)},
};

namespace {

constexpr std::string_view kUntitled = "Reunion sin titulo";
constexpr std::string_view kMixedMode = "mixed";
constexpr std::string_view kSourceWeb = "web";
constexpr std::string_view kSourceHotkey = "hotkey";
constexpr std::string_view kSidecarStartFailed = "failed to start macOS audio sidecar: ";
constexpr std::string_view kAudioKept = "El audio grabado quedo en el inbox local.";

/// A failure's text, saying that what was recorded is in the inbox all the same.
std::string with_kept_note(std::string text) {
    // A text that ends in a full stop gets only a space, any other gets the stop too: "x failed"
    // and "x failed." both continue as "x failed. El audio...".
    text += text.ends_with('.') ? " " : ". ";
    text += kAudioKept;
    return text;
}

/// Removes a capture file that no recording will ever name (a failed or lost start, a stop that
/// kept nothing); a file already gone is fine.
void remove_unreferenced_file(const std::filesystem::path& path) {
    // The error-code overloads keep a failed removal from throwing over the error the caller is
    // about to return.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // The record goes with its audio file, even when removing the audio failed.
    std::filesystem::remove(recording_record_path(path), ignored);
}

}  // namespace

std::string_view source_text(RecordingSource source) {
    return source == RecordingSource::Hotkey ? kSourceHotkey : kSourceWeb;
}

std::optional<RecordingSource> recording_source(std::string_view text) {
    if (text == kSourceHotkey) return RecordingSource::Hotkey;
    if (text == kSourceWeb) return RecordingSource::Web;
    return std::nullopt;
}

std::string StartRecordingRequest::normalized_title() const {
    if (title) {
        auto trimmed = trim_unicode(*title);
        // A title of nothing but blanks falls through to the default, just like an absent one; "
        // Demo  " becomes "Demo".
        if (!trimmed.empty()) return trimmed;
    }
    return std::string(kUntitled);
}

std::string RecordingError::text() const {
    // There is no catch-all overload, so a case added to the variant does not compile until it has
    // its text here.
    struct Text {
        std::string operator()(const ModeRequired&) const { return "mixed mode is required"; }
        std::string operator()(const InvalidSource&) const { return "recording source is invalid"; }
        std::string operator()(const Closing&) const { return "El helper se esta cerrando."; }
        std::string operator()(const AlreadyActive&) const { return "recording already active"; }
        std::string operator()(const NoActiveRecording&) const { return "no active recording"; }
        std::string operator()(const OutputPath& e) const { return e.error.text(); }
        std::string operator()(const CaptureStart& e) const { return e.error.text(); }
        std::string operator()(const CleanupFailed& e) const {
            return "recording already active and sidecar cleanup failed: " + e.error.text();
        }
        std::string operator()(const CaptureStop& e) const { return e.error.text(); }
        std::string operator()(const CaptureStopAudioKept& e) const {
            return with_kept_note(e.error.text());
        }
        std::string operator()(const NotSavedAudioKept& e) const {
            return with_kept_note(e.error.text());
        }
    };
    return std::visit(Text{}, case_);
}

Recorder::~Recorder() = default;

std::optional<ActiveRecording> Recorder::current() const {
    // The copy is made under the lock, so the caller can go on using it after a stop has emptied
    // the slot.
    std::lock_guard lock(recording_mutex_);
    return recording_;
}

bool Recorder::capture_ended_by_itself() const {
    // Same lock order as install and take; the reverse order here could deadlock against them.
    // Holding the second lock through the poll keeps a stop from moving the child away meanwhile.
    std::lock_guard recording_lock(recording_mutex_);
    std::lock_guard capture_lock(capture_mutex_);
    if (!capture_) return false;
    const auto exited = capture_->child.try_wait();
    // A poll that gives no result counts as "not ended", so only a confirmed exit is reported.
    return exited && *exited;
}

// Takes the lock itself, and the mutex is not recursive, so code that already holds it must look
// at the slot directly, as install does.
bool Recorder::busy() const {
    std::lock_guard lock(recording_mutex_);
    return recording_.has_value();
}

std::string RecordingPathError::text() const {
    struct Text {
        std::string operator()(const HelperStoreError& e) const { return e.text(); }
        std::string operator()(const std::error_code& e) const { return os_error_text(e); }
        std::string operator()(const PrivatePathError& e) const { return e.text(); }
    };
    return std::visit(Text{}, cause);
}

std::expected<ActiveRecording, RecordingError> Recorder::start(
    const RecordingPlace& place, const StartRecordingRequest& request) {
    if (request.mode != kMixedMode) return std::unexpected(RecordingError::ModeRequired{});
    const auto source = recording_source(request.source);
    if (!source) return std::unexpected(RecordingError::InvalidSource{});
    // Held in a local until the function returns, so the start counts as under way through its
    // install. It comes after the request checks: a malformed request gets its own error even
    // while the program is closing.
    const auto in_flight = work_.begin_start();
    if (!in_flight) return std::unexpected(RecordingError::Closing{});
    // Reserves nothing: a start that races with this one may still install first.
    if (busy()) return std::unexpected(RecordingError::AlreadyActive{});

    ActiveRecording recording;
    recording.id = uuid_text(new_uuid_v4());
    recording.title = request.normalized_title();
    recording.source = *source;
    recording.started_at = StartTime::now();
    recording.started_at_steady = std::chrono::steady_clock::now();

    // The id must exist by now, because the place is worked out from it.
    auto output_path = place(recording.id);
    if (!output_path) {
        return std::unexpected(RecordingError::OutputPath{std::move(output_path.error())});
    }
    // Written before the child runs, so audio left by a program that ends halfway already has its
    // title and start time beside it.
    keep_recording_record(*output_path, RecordingRecord{recording.id, recording.title,
                                                        std::string(source_text(recording.source)),
                                                        recording.started_at.text()});
    // No lock is held during this long wait, so status queries and stops are not blocked by it.
    // The price is that the slot may be filled meanwhile, which is why install checks it again.
    auto capture = start_sidecar(*output_path, recording.title);
    if (!capture) {
        remove_unreferenced_file(*output_path);
        print_diagnostic(std::string(kSidecarStartFailed) + capture.error().text());
        return std::unexpected(RecordingError::CaptureStart{std::move(capture.error())});
    }
    // Copied first because the next call moves the recording away, and the caller still needs its
    // id and title.
    ActiveRecording started = recording;
    if (auto installed = install(std::move(recording), std::move(*capture)); !installed) {
        remove_unreferenced_file(*output_path);  // the losing child's file
        return std::unexpected(std::move(installed.error()));
    }
    return started;
}

// Decides a race between starts: the check for an empty slot and the filling of both slots happen
// under the same locks, so just one start can win. The child is consumed either way, being stored
// on success and terminated on a loss.
std::expected<void, RecordingError> Recorder::install(ActiveRecording recording,
                                                      ActiveSidecar capture) {
    std::lock_guard recording_lock(recording_mutex_);
    std::lock_guard capture_lock(capture_mutex_);
    if (!recording_) {
        // Allocate before touching either slot, so a failure leaves both empty.
        auto owned = std::make_unique<ActiveSidecar>(std::move(capture));
        recording_ = std::move(recording);
        capture_ = std::move(owned);
        return {};
    }
    // A start that raced with another: the new child goes, the running recording stays.
    if (auto terminated = terminate_sidecar(std::move(capture)); !terminated) {
        return std::unexpected(RecordingError::CleanupFailed{std::move(terminated.error())});
    }
    return std::unexpected(RecordingError::AlreadyActive{});
}

// Hands the session to a single caller. Of two stops that race, the second finds the slot empty
// and reports that nothing is active.
std::optional<Recorder::Session> Recorder::take() {
    std::lock_guard recording_lock(recording_mutex_);
    std::lock_guard capture_lock(capture_mutex_);
    if (!recording_) return std::nullopt;
    // The child pointer can be dereferenced without a check because install fills both slots or
    // neither.
    Session session{std::move(*recording_), std::move(*capture_)};
    // Moving out of an optional leaves it engaged, so without the reset busy() would stay true and
    // refuse every later start.
    recording_.reset();
    capture_.reset();
    return session;
}

std::expected<StoredRecording, RecordingError> Recorder::stop(Inbox& inbox,
                                                              const CaptureStopper& stopper) {
    // Counted before the recording leaves its slot: quitting, which then finds no recording
    // there, still waits for this stop to save it.
    const auto in_flight = work_.begin_stop();
    auto session = take();
    if (!session) return std::unexpected(RecordingError::NoActiveRecording{});
    // Refers into the local session, which outlives each use below.
    const ActiveRecording& recording = session->recording;
    // Copied now, since the child that carries the path is moved into the stopper next.
    const std::filesystem::path output_path = session->capture.output_path;

    // The slots are already empty and unlocked here, so a new recording can start while this one
    // is still being stopped and saved.
    auto stopped = stopper(std::move(session->capture));
    // A capture that failed at stop (or whose child is gone) still lands in the inbox with what
    // its file holds; the answer says it failed.
    std::optional<AudioSidecarError> failure;
    // The size and both lengths are filled in by one of the two branches below.
    FinishedRecording finished{.id = recording.id,
                               .title = recording.title,
                               .created_at = recording.started_at,
                               .audio_path = output_path,
                               .started = recording.started_at_steady};
    if (stopped) {
        finished.size_bytes = stopped->size_bytes;
        finished.reported_seconds = stopped->duration_seconds;
        finished.held_seconds = seconds_held(stopped->size_bytes);
    } else {
        // With the child's own result missing, the file decides: if no audio can be read from it,
        // both files go and nothing reaches the inbox.
        auto kept = read_kept_audio(output_path);
        if (!kept) {
            remove_unreferenced_file(output_path);
            return std::unexpected(RecordingError::CaptureStop{std::move(stopped.error())});
        }
        // Only a StopFailed error can carry a length reported by the child; any other failure
        // counts as 0 reported seconds, and the length held comes from the file.
        const auto* failed = stopped.error().get_if<AudioSidecarError::StopFailed>();
        finished.reported_seconds = failed ? failed->reported_duration_seconds.value_or(0) : 0;
        finished.held_seconds = kept->duration_seconds;
        finished.size_bytes = kept->size_bytes;
        // Moved last, because the pointer above looks into this same error.
        failure = std::move(stopped.error());
    }

    StoredRecording stored = inbox_entry(finished);
    // An entry the store refuses stays listed, and its file stays for the next start to find.
    if (auto persisted = inbox.add(stored); !persisted) {
        return std::unexpected(RecordingError::NotSavedAudioKept{std::move(persisted.error())});
    }
    // What its entry says, its record said too.
    if (inbox.saves_to_store()) forget_recording_record(output_path);
    // Checked only after the entry has been added, so the error can truthfully say the audio was
    // kept.
    if (failure) return std::unexpected(RecordingError::CaptureStopAudioKept{std::move(*failure)});
    return stored;
}

void Recorder::stop_before_exit(Inbox& inbox, std::chrono::milliseconds limit) {
    // One deadline covers all the waits below. With a limit of 5 s, starts that take 2 s to settle
    // leave the child about 3 s to stop.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const CaptureStopper within_limit = [deadline](ActiveSidecar capture) {
        // Worked out when the stopper runs, not when it is created, so time spent waiting for
        // starts is deducted. Past the deadline the difference is negative and is raised to 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return stop_sidecar_within(std::move(capture),
                                   std::max(left, std::chrono::milliseconds(0)));
    };
    // No new start; the ones under way install their recording (or fail) first.
    work_.close(deadline);
    // A stop from the API or the shortcut may take the recording first: nothing is left to do.
    if (auto stopped = stop(inbox, within_limit)) {
        print_diagnostic("macOS helper recording saved before exit: " + stopped->id);
    } else if (!stopped.error().get_if<RecordingError::NoActiveRecording>()) {
        // Also reached when the audio was kept but the child failed or the entry was not saved;
        // the error's text tells which.
        print_diagnostic("failed to stop macOS helper recording before exit: " +
                         stopped.error().text());
    }
    // Stops already under way (an API request, the shortcut) finish their save first.
    work_.wait_for_stops(deadline);
}

std::expected<ShellStartRecordingResult, RecordingError> start_recording_from_shell(
    Recorder& recorder, const RecordingPlace& place, std::string source,
    std::optional<std::string> title) {
    // The mode is fixed here, so a shell start cannot fail with ModeRequired; the source is still
    // checked by the start.
    const StartRecordingRequest request{std::string(kMixedMode), std::move(source),
                                        std::move(title)};
    auto started = recorder.start(place, request);
    if (!started) return std::unexpected(std::move(started.error()));
    return ShellStartRecordingResult{std::move(started->id), std::move(started->title),
                                     started->started_at.text()};
}

std::expected<ShellStopRecordingResult, RecordingError> stop_recording_from_shell(
    Recorder& recorder, Inbox& inbox) {
    // Uses the default stopper, unlike the exit path, which passes one bound to its deadline.
    auto stopped = recorder.stop(inbox);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return ShellStopRecordingResult{std::move(stopped->id), std::move(stopped->title),
                                    stopped->state.text()};
}
