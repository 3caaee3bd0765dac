#pragma once

// The capture control protocol as the capture program reads it: LF-framed lines on standard
// input, the start frame, and the stop frame in its accepted forms.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_payloads.h"
#include "capture_errors.h"

/// The JSON form of the stop frame: {"command":"stop"}, in any letter case.
struct StopSignal {
    std::string command;
};

/// Reads LF-ended frames from a descriptor; bytes after a frame wait in `buffer` for the next call.
class FramedStdinReader {
  public:
    static constexpr std::size_t kReadBlockSize = 4096;

    explicit FramedStdinReader(int fileDescriptor) : fileDescriptor(fileDescriptor) {}

    /// The next non-blank frame without its LF and untrimmed; none at end of input.
    std::expected<std::optional<std::string>, SidecarRuntimeError> readFrame();
    /// Waits until `readFrame` has something to return at once (a frame in the buffer, input,
    /// its end or an error) or `wakeDescriptor` becomes readable; false in the second case.
    bool waitForInput(int wakeDescriptor);

  private:
    int fileDescriptor;
    std::string buffer;
};

namespace SidecarControlProtocol {

/// The bytes without leading and trailing space, tab, CR and LF.
std::string_view trimmed(std::string_view frame);
/// The start frame's request; an empty frame or a decoding failure is an error.
std::expected<StartRequest, CaptureError> decodeStartRequestFrame(std::string_view frame);
/// Accepts "stop" (any case, any surrounding white space), {"command":"stop"} (any case) or a
/// blank frame as the stop; anything else is `SidecarRuntimeError::invalidStopSignal`.
std::expected<void, SidecarRuntimeError> parseStopFrame(std::string_view frame);

}  // namespace SidecarControlProtocol
