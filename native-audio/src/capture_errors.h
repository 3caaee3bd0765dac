#pragma once

// The error types of the capture program, one per module, each case with its description text,
// and `CaptureError`, which carries any of them (or a platform error) to the failure report.

#include <cstdint>
#include <string>
#include <variant>

#include "platform/platform_error.h"

/// Failures of the control protocol and the control sequence.
struct SidecarRuntimeError {
    enum class Case {
        mixedModeRequired,
        stdinReadFailed,
        emptyStartRequest,
        invalidStopSignal,
        stdoutWriteFailed,
    };
    Case kind;
    std::string payload;

    static SidecarRuntimeError mixedModeRequired(std::string mode) {
        return {Case::mixedModeRequired, std::move(mode)};
    }
    static SidecarRuntimeError stdinReadFailed(std::string detail) {
        return {Case::stdinReadFailed, std::move(detail)};
    }
    static SidecarRuntimeError emptyStartRequest() { return {Case::emptyStartRequest, {}}; }
    static SidecarRuntimeError invalidStopSignal() { return {Case::invalidStopSignal, {}}; }
    /// A frame for the main program could not be written; `detail` is what the system said.
    static SidecarRuntimeError stdoutWriteFailed(std::string detail) {
        return {Case::stdoutWriteFailed, std::move(detail)};
    }

    std::string description() const;
};

/// Failures of the capture session and its audio paths.
struct AudioTapSessionError {
    enum class Case {
        invalidAudioFormat,
        coreAudio,
        sessionAlreadyStarted,
        sessionNotRunning,
        mixedModeRequired,
        missingMicrophoneInput,
        captureEnded,
    };
    Case kind;
    /// The detail of `invalidAudioFormat`, the operation of `coreAudio`, the whole text of
    /// `captureEnded`.
    std::string text;
    std::int32_t status = 0;

    static AudioTapSessionError invalidAudioFormat(std::string detail) {
        return {Case::invalidAudioFormat, std::move(detail), 0};
    }
    static AudioTapSessionError coreAudio(std::string operation, std::int32_t status) {
        return {Case::coreAudio, std::move(operation), status};
    }
    static AudioTapSessionError sessionAlreadyStarted() {
        return {Case::sessionAlreadyStarted, {}, 0};
    }
    static AudioTapSessionError sessionNotRunning() { return {Case::sessionNotRunning, {}, 0}; }
    static AudioTapSessionError mixedModeRequired() { return {Case::mixedModeRequired, {}, 0}; }
    static AudioTapSessionError missingMicrophoneInput() {
        return {Case::missingMicrophoneInput, {}, 0};
    }
    /// A source's capture ended by itself while recording; `source` names it ("System audio",
    /// "Microphone"), `detail` is what the platform says happened.
    static AudioTapSessionError captureEnded(const std::string& source, const std::string& detail) {
        return {Case::captureEnded, source + " capture stopped while recording: " + detail, 0};
    }

    std::string description() const;
};

/// Failures of the microphone permission check.
enum class PermissionError { microphoneDenied, microphoneRestricted, microphoneUnavailable };

/// Failures of the WAV writer that are its own (file-system failures are platform errors).
enum class WaveWriterError { invalidTargetFormat, outputFileHandleUnavailable };

/// Any failure of a run.
using CaptureError = std::variant<SidecarRuntimeError, AudioTapSessionError, PermissionError,
                                  WaveWriterError, PlatformError>;

std::string description(PermissionError error);
std::string description(WaveWriterError error);
/// The text the failure report prints: the error's own text, or the platform's description.
std::string description(const CaptureError& error);

/// The symbolic name of an errno value ("EPIPE"), else "errno " and the number.
std::string errnoName(int error);

/// A status rendered as its four characters (Mac OS Roman, UTF-8 here), else as "0x" and hex.
std::string fourCC(std::int32_t status);
