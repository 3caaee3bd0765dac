#include "helper_audio_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "audio_tap_session.h"
#include "control_protocol.h"
#include "diagnostics.h"
#include "platform/audio_platform.h"
#include "trace_log.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

// A record and its LF, in one write. A full pipe is waited on: the helper reads its frames.
std::expected<void, CaptureError> writeFrame(const std::string& json) {
    if (auto written = write_all(STDOUT_FILENO, json + "\n"); !written)
        return std::unexpected(
            SidecarRuntimeError::stdoutWriteFailed(errnoName(written.error().value())));
    return {};
}

// Once the ready frame is out, nothing captured is thrown away: a bad second frame, a read
// error and a failure while recording all end like a stop, with the finished file, and the stop
// result names the failure. A ready frame that cannot be written ends the recording at once
// (nobody would hear of it, nor stop it), and the file is finished all the same.
std::expected<void, CaptureError> runSession(AudioTapSession& session, FramedStdinReader& reader,
                                             bool& captureStarted) {
    // A recording that ends by itself (its sound server did not come back) wakes the wait for
    // the stop frame through this pipe, so that the helper learns of it at once. The session's
    // stop ends its supervisor before this returns, and with it every use of the pipe.
    UniqueFd endedRead, endedWrite;
    if (int ends[2]; ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        endedRead = UniqueFd(ends[0]);
        endedWrite = UniqueFd(ends[1]);
        session.setEndedHandler([wake = endedWrite.get()] {
            [[maybe_unused]] const ssize_t ignored = ::write(wake, "x", 1);
        });
    }
    logSidecarTrace("Starting the audio tap session.");
    if (auto started = session.start(); !started) return std::unexpected(started.error());
    logSidecarTrace("Audio tap session reached ready state.");
    captureStarted = true;

    std::optional<CaptureError> inputFailure;
    if (auto ready = writeFrame(encode(ReadyFrame{})); !ready) {
        inputFailure = ready.error();
        logSidecarTrace("The ready frame could not be written. Finalizing capture.");
    } else if (endedRead && !reader.waitForInput(endedRead.get())) {
        logSidecarTrace("The recording ended by itself. Finalizing capture.");
    } else {
        if (auto frame = reader.readFrame(); !frame) {
            inputFailure = frame.error();
        } else if (*frame) {
            if (auto stop = SidecarControlProtocol::parseStopFrame(**frame); !stop)
                inputFailure = stop.error();
        }
        logSidecarTrace("Stop signal received. Finalizing capture.");
    }
    auto result = session.stop();
    if (!result) return std::unexpected(result.error());
    std::optional<CaptureError> failure = session.recordingFailure();
    if (!failure) failure = inputFailure;
    StopResult reported = *result;
    if (failure) reported.error = description(*failure);
    // A helper that went away hears nothing more: the finished file, on the disk, is what is
    // left for it, and a failed write changes nothing about it.
    (void)writeFrame(encode(reported));
    if (failure) return std::unexpected(*failure);
    // A finished file that could not be put on the disk: kept, and not a success.
    if (reported.error) return std::unexpected(PlatformError{0, *reported.error});
    return {};
}

}  // namespace

std::expected<void, CaptureError> NuveltaHelperAudioMain::run(
    std::shared_ptr<AudioPlatform> platform) {
    FramedStdinReader reader(STDIN_FILENO);
    auto frame = reader.readFrame();
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return std::unexpected(SidecarRuntimeError::emptyStartRequest());
    logSidecarTrace("Received start request frame from the helper.");

    auto request = SidecarControlProtocol::decodeStartRequestFrame(**frame);
    if (!request) return std::unexpected(request.error());
    logSidecarTrace("Decoded start request for title: " + request->title);
    if (request->mode != "mixed")
        return std::unexpected(SidecarRuntimeError::mixedModeRequired(request->mode));

    logSidecarTrace("Creating the audio tap session.");
    auto session = AudioTapSession::init(std::move(*request), std::move(platform));
    if (!session) return std::unexpected(session.error());

    bool captureStarted = false;
    auto outcome = runSession(**session, reader, captureStarted);
    // Only a start that failed leaves nothing: once capture started the stop has torn it down,
    // and the file keeps what was written (a failed finalisation leaves the sizes of the
    // header's last update).
    if (!outcome && !captureStarted) {
        std::lock_guard lock((*session)->stateLock);
        if ((*session)->isRunning() || !(*session)->finalizedResult())
            (*session)->unsafeCleanupAndDiscard();
    }
    return outcome;
}

void NuveltaHelperAudioMain::writeError(const CaptureError& error) {
    const std::string text = description(error);
    print_diagnostic(text);
    appendSidecarLogLine(kSidecarTracePrefix + timestamped("Error: " + text));
}

int NuveltaHelperAudio_main() {
    setSidecarLogURL();
    // The helper starts this program with default signal handlers. When it goes away, writes to
    // the pipes nobody reads must fail (and be ignored), not end the program before the file is
    // finalised.
    std::signal(SIGPIPE, SIG_IGN);
    auto outcome = NuveltaHelperAudioMain::run(makeAudioPlatform());
    if (outcome) return 0;
    NuveltaHelperAudioMain::writeError(outcome.error());
    return 1;
}
