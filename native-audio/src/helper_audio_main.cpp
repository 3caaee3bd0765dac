#include "helper_audio_main.h"

#include <unistd.h>

#include <string>

#include "audio_tap_session.h"
#include "control_protocol.h"
#include "platform/audio_platform.h"
#include "trace_log.h"

namespace {

// A record, then its LF as a second write; the results of both are ignored.
void writeFrame(const std::string& json) {
    [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, json.data(), json.size());
    ignored = ::write(STDOUT_FILENO, "\n", 1);
}

std::expected<void, CaptureError> runSession(AudioTapSession& session, FramedStdinReader& reader) {
    logSidecarTrace("Starting the audio tap session.");
    if (auto started = session.start(); !started) return std::unexpected(started.error());
    logSidecarTrace("Audio tap session reached ready state.");
    writeFrame(encode(ReadyFrame{}));

    auto frame = reader.readFrame();
    if (!frame) return std::unexpected(frame.error());
    if (*frame) {
        if (auto stop = SidecarControlProtocol::parseStopFrame(**frame); !stop)
            return std::unexpected(stop.error());
    }
    logSidecarTrace("Stop signal received. Finalizing capture.");
    auto result = session.stop();
    if (!result) return std::unexpected(result.error());
    writeFrame(encode(*result));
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

    auto outcome = runSession(**session, reader);
    if (!outcome) {
        std::lock_guard lock((*session)->stateLock);
        if ((*session)->isRunning() || !(*session)->finalizedResult())
            (*session)->unsafeCleanupAndDiscard();
    }
    return outcome;
}

void NuveltaHelperAudioMain::writeError(const CaptureError& error) {
    const std::string text = description(error);
    const std::string line = text + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    appendSidecarLogLine(kSidecarTracePrefix + timestamped("Error: " + text));
}

int NuveltaHelperAudio_main() {
    setSidecarLogURL();
    auto outcome = NuveltaHelperAudioMain::run(makeAudioPlatform());
    if (outcome) return 0;
    NuveltaHelperAudioMain::writeError(outcome.error());
    return 1;
}
