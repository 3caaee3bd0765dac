#pragma once

// A recording from its start to its inbox entry: the request that starts it, the recording in
// progress with its capture child, the starts and stops under way, and every way one can fail.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "http/record_reader.h"
#include "inbox/inbox.h"
#include "inbox/store.h"
#include "private_files.h"
#include "recording/audio_sidecar.h"
#include "recording/start_time.h"
#include "recording/work_under_way.h"

/// The request to start a recording: the body of POST /recordings/start, or filled in by the
/// shell's start. The values are checked by the start itself.
struct StartRecordingRequest {
    std::string mode;
    std::string source;
    std::optional<std::string> title;

    /// The title trimmed, or "Reunion sin titulo" when none is left.
    std::string normalized_title() const;
};
/// How the request is read from JSON ("struct StartRecordingRequest" in its errors).
extern const http::RecordSchema<StartRecordingRequest> kStartRecordingRequest;

/// Where a recording's start came from: the web application or the shell (tray or shortcut).
enum class RecordingSource { Web, Hotkey };

/// "web" or "hotkey".
std::string_view source_text(RecordingSource source);
/// The source a request names, exactly "web" or "hotkey"; none for any other text.
std::optional<RecordingSource> recording_source(std::string_view text);

/// The recording in progress.
struct ActiveRecording {
    std::string id;
    std::string title;
    RecordingSource source = RecordingSource::Web;
    StartTime started_at;
    /// The start on the monotonic clock, which the helper's own measure of the length uses: a
    /// wall clock set during the recording changes the start label's meaning, not the length.
    std::chrono::steady_clock::time_point started_at_steady{};
};

/// Why a recording's file could not be placed: the store's recordings folder, or, without a
/// store, creating or checking the private folders.
struct RecordingPathError {
    std::variant<HelperStoreError, std::error_code, PrivatePathError> cause;

    std::string text() const;
};

/// Where the file of the recording with the given id goes.
using RecordingPlace = std::function<std::expected<std::filesystem::path, RecordingPathError>(
    const std::string& recording_id)>;

/// Every way a start or a stop of a recording fails; `text()` is what the user sees.
class RecordingError {
  public:
    struct ModeRequired {};
    struct InvalidSource {};
    /// The program is on its way out: no new start.
    struct Closing {};
    struct AlreadyActive {};
    struct NoActiveRecording {};
    /// The recording's file could not be placed.
    struct OutputPath {
        RecordingPathError error;
    };
    /// The capture child did not start or get ready.
    struct CaptureStart {
        AudioSidecarError error;
    };
    /// A start that lost a race with another, whose new child could not be terminated.
    struct CleanupFailed {
        AudioSidecarError error;
    };
    /// The capture child failed at stop and left no audio: the recording is gone.
    struct CaptureStop {
        AudioSidecarError error;
    };
    /// The capture child failed at stop, but its file holds audio: the recording is in the inbox.
    struct CaptureStopAudioKept {
        AudioSidecarError error;
    };
    /// The inbox entry could not be saved: it is listed until the program ends, and its file stays
    /// in the recordings folder.
    struct NotSavedAudioKept {
        HelperStoreError error;
    };

    using Case = std::variant<ModeRequired, InvalidSource, Closing, AlreadyActive,
                              NoActiveRecording, OutputPath, CaptureStart, CleanupFailed,
                              CaptureStop, CaptureStopAudioKept, NotSavedAudioKept>;

    template <std::convertible_to<Case> Failure>
    RecordingError(Failure failure) : case_(std::move(failure)) {}

    /// The case's data when the error is that case, else null.
    template <class Failure>
    const Failure* get_if() const {
        return std::get_if<Failure>(&case_);
    }
    const Case& which() const { return case_; }

    std::string text() const;

  private:
    Case case_;
};

/// Stops a capture child: `stop_sidecar`, or one with a time limit.
using CaptureStopper =
    std::function<std::expected<SidecarStopResult, AudioSidecarError>(ActiveSidecar)>;

/// How long quitting waits for the recording in progress to reach the inbox.
inline constexpr std::chrono::seconds kExitStopLimit{5};

/// The recording in progress and the starts and stops under way; every copy of the shared state
/// shares the one `Recorder`. The recording and its capture child sit behind two locks, always
/// taken in this order (recording, then capture child), and are put in and taken out together
/// under both: either both are there or neither is.
class Recorder {
  public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// A copy of the recording in progress, if any.
    std::optional<ActiveRecording> current() const;
    /// The capture child of the recording in progress has exited without being stopped: it
    /// ended the recording by itself (its sound server did not come back).
    bool capture_ended_by_itself() const;

    /// Checks the request, starts the capture child (blocking for up to 45 s) and makes it the
    /// recording in progress.
    std::expected<ActiveRecording, RecordingError> start(const RecordingPlace& place,
                                                         const StartRecordingRequest& request);
    /// Takes the recording in progress out, stops its child with `stopper` and adds the recording
    /// to the inbox; the new entry. A child that failed but left audio, and an entry that could not
    /// be saved, still leave the entry in the inbox: the error says so.
    std::expected<StoredRecording, RecordingError> stop(
        Inbox& inbox, const CaptureStopper& stopper = stop_sidecar);
    /// Before the program exits: no new start; waits for the starts under way, stops the
    /// recording in progress through the normal stop (a capture child still running after
    /// `limit` is killed and its file kept), then waits, within the same limit, for stops already
    /// under way. Prints the recording it saved, or why it could not, on standard error.
    void stop_before_exit(Inbox& inbox, std::chrono::milliseconds limit = kExitStopLimit);

    /// The starts and stops under way, and whether the program is closing.
    const WorkUnderWay& work() const { return work_; }

  private:
    struct Session {
        ActiveRecording recording;
        ActiveSidecar capture;
    };

    bool busy() const;
    std::expected<void, RecordingError> install(ActiveRecording recording, ActiveSidecar capture);
    std::optional<Session> take();

    mutable std::mutex recording_mutex_;
    std::optional<ActiveRecording> recording_;  // guarded by recording_mutex_
    mutable std::mutex capture_mutex_;          // taken only while holding recording_mutex_
    std::unique_ptr<ActiveSidecar> capture_;    // guarded by capture_mutex_; there with recording_

    WorkUnderWay work_;
};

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

/// The shell's start and stop: the API's operations without authorisation, failing with the
/// API's cases. Both block, the start for up to 45 s.
std::expected<ShellStartRecordingResult, RecordingError> start_recording_from_shell(
    Recorder& recorder, const RecordingPlace& place, std::string source,
    std::optional<std::string> title);
std::expected<ShellStopRecordingResult, RecordingError> stop_recording_from_shell(
    Recorder& recorder, Inbox& inbox);
