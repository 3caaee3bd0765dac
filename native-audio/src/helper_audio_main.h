#pragma once

#include <expected>
#include <memory>

#include "capture_errors.h"

class AudioPlatform;

/// The control sequence of one run: start frame, capture, ready frame, stop frame, stop result.
struct NuveltaHelperAudioMain {
    /// The whole run on standard input and output; fails with the first error met.
    static std::expected<void, CaptureError> run(std::shared_ptr<AudioPlatform> platform);
    /// The failure report: the bare text as the last line on standard error, "Error: " and the
    /// text as a time-stamped line in the log.
    static void writeError(const CaptureError& error);
};

/// The program's entry: 0 after a successful run, 1 after a reported failure.
int NuveltaHelperAudio_main();
