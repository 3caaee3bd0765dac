/*
 * Compares the text made for status codes and for capture errors with literals, so a change of
 * wording fails here. Each of the two tests walks a table of inputs and expected strings, and they
 * share no state. They meet in the coreAudio errors, whose description holds the number and then
 * its fourCC rendering in parentheses.
 */
#include "capture_errors.h"

#include <gtest/gtest.h>

namespace {

TEST(FourCC, RendersPrintableCodesAndFallsBackToHex) {
    struct Case {
        std::int32_t status;
        std::string rendering;
    };
    // The four bytes are read from the highest down as Mac Roman and come out as UTF-8: 560947818
    // is 0x216F626A, so "!obj", and -50 is 0xFFFFFFCE, so three times 0xFF and then 0xCE. The row
    // with a zero byte inside gives its length, 4, because a plain literal would end at that byte.
    const Case cases[] = {
        {560947818, "!obj"},
        {1, "0x1"},
        {0, "0x0"},
        {-50, "\xcb\x87\xcb\x87\xcb\x87\xc5\x92"},  // three carons and the OE ligature
        {255, "\xcb\x87"},                          // only the leading zero bytes go
        {0x6E6F7065, "nope"},
        {0x20202020, "0x20202020"},             // blanks only
        {0x09202020, "0x9202020"},              // a control character and blanks only
        {0x20616220, "ab"},                     // blanks around are trimmed
        {0x61002062, std::string("a\0 b", 4)},  // what lies inside stays
        {0x7F7F7F7F, "0x7F7F7F7F"},
    };
    // The status is printed on a failure because several rows look alike once rendered.
    for (const Case& c : cases) EXPECT_EQ(fourCC(c.status), c.rendering) << c.status;
}

TEST(CaptureErrors, DescribeEveryCase) {
    // Every error type converts to CaptureError, so one table covers them all. A PlatformError
    // passes its own message through and leaves its number out, while a coreAudio error shows both
    // forms, also for status 0: "0 (0x0)".
    const std::pair<CaptureError, std::string> cases[] = {
        {SidecarRuntimeError::mixedModeRequired("Mixed"),
         "Mixed mode is required for Nuvelta helper capture. Received: Mixed"},
        {SidecarRuntimeError::stdinReadFailed("EIO"),
         "The helper audio sidecar could not read stdin: EIO"},
        {SidecarRuntimeError::emptyStartRequest(), "No start request was received on stdin."},
        {SidecarRuntimeError::invalidStopSignal(), "Stop signal payload was not understood."},
        {SidecarRuntimeError::stdoutWriteFailed("EPIPE"),
         "The helper audio sidecar could not write stdout: EPIPE"},
        {AudioTapSessionError::invalidAudioFormat("x."), "Audio format error: x."},
        {AudioTapSessionError::coreAudio("create the aggregate device", 560947818),
         "Core Audio error while trying to create the aggregate device: 560947818 (!obj)"},
        {AudioTapSessionError::coreAudio("start the aggregate device", 0),
         "Core Audio error while trying to start the aggregate device: 0 (0x0)"},
        {AudioTapSessionError::sessionAlreadyStarted(),
         "The Nuvelta audio session is already running."},
        {AudioTapSessionError::sessionNotRunning(), "The Nuvelta audio session is not running."},
        {AudioTapSessionError::mixedModeRequired(),
         "The Nuvelta audio session only supports mixed mode."},
        {AudioTapSessionError::missingMicrophoneInput(),
         "No microphone input node is available for the Nuvelta audio session."},
        {PermissionError::microphoneDenied,
         "Microphone permission was denied for the Nuvelta helper."},
        {PermissionError::microphoneRestricted,
         "Microphone permission is restricted on this macOS account."},
        {PermissionError::microphoneUnavailable,
         "No microphone input device is available for the Nuvelta helper."},
        {WaveWriterError::invalidTargetFormat,
         "WaveWriter requires 48 kHz stereo float32 PCM buffers."},
        {WaveWriterError::outputFileHandleUnavailable,
         "WaveWriter could not open the output file."},
        {PlatformError{5, "The engine failed."}, "The engine failed."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(description(error), text);
}

}  // namespace
