#pragma once

// The capture program's output as the main program reads it: its lines, the ready frame, the stop
// result and the failure text of its standard error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "os/child_process.h"

/// The capture program's ready frame.
struct ReadyPayload {
    std::string status;
};

/// The capture program's stop result.
struct StopResultPayload {
    double duration_seconds = 0;
    std::uint64_t size_bytes = 0;
    /// Present when the capture failed after a partial capture whose file it kept.
    std::optional<std::string> error;
};

/// Why a line of the capture program was refused as the frame it had to be.
struct SidecarFrameError {
    enum class Kind {
        UndecodableReady,       // not a ready frame, as the JSON reader reads one
        UnexpectedStatus,       // a ready frame whose status is not "ready"
        UndecodableStopResult,  // not a stop result, as the JSON reader reads one
    };
    Kind kind;
    std::string detail;  // the JSON reader's error text, or the received status

    /// "failed to decode ready frame: <detail>", "expected ready status, got <detail>", or the
    /// reader's text alone for a stop result.
    std::string text() const;
};

/// The next non-blank output line, trimmed; nothing at the end of the output. With a deadline,
/// `std::errc::timed_out` when no whole line has come by then.
std::expected<std::optional<std::string>, std::error_code> read_next_frame(
    BufferedReader& reader,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

std::expected<ReadyPayload, SidecarFrameError> parse_ready_frame(std::string_view line);
/// The JSON reader's view of the two frames: one object (exact keys in any order, others skipped,
/// none twice) and nothing after it but white space; the error's detail is the reader's text.
std::expected<ReadyPayload, SidecarFrameError> decode_ready_payload(std::string_view line);
std::expected<StopResultPayload, SidecarFrameError> decode_stop_result_payload(
    std::string_view line);

/// The last non-blank line of `text`, trimmed.
std::optional<std::string> last_non_empty_line(std::string_view text);
/// `text` trimmed, or "sin detalle" when nothing is left.
std::string sidecar_error_output(std::string_view text);

/// Whole seconds from the child's "durationSeconds": negatives and NaN give 0, halves round away
/// from zero, values past the range give the largest.
std::uint64_t rounded_duration_seconds(double seconds);
