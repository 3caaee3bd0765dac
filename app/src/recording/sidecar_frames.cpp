/*
 * Reads what the capture program prints: framed lines from a live reader, the JSON payloads in
 * them, and the last useful line of output already collected. Reading and decoding are separate
 * steps, so an I/O error, the end of the output and a malformed payload reach the caller as
 * different results. Blank lines are skipped throughout.
 */
#include "recording/sidecar_frames.h"

#include <cmath>
#include <limits>
#include <utility>

#include "http/record_reader.h"
#include "text.h"

namespace {

constexpr std::string_view kNoDetail = "sin detalle";

const http::RecordSchema<ReadyPayload> kReadyPayload{
    "ReadyPayload",
    {http::field("status", &ReadyPayload::status)},
};

const http::RecordSchema<StopResultPayload> kStopResultPayload{
    "StopResultPayload",
    {http::field("durationSeconds", &StopResultPayload::duration_seconds),
     http::field("sizeBytes", &StopResultPayload::size_bytes),
     http::field("error", &StopResultPayload::error)},
    // Its errors are the reader's text alone; the ready frame's name the key of a wrong status.
    http::KeyInErrors::Unnamed,
};

/// One output line of the capture program read as its record; the error holds the reader's text.
template <class Payload>
std::expected<Payload, SidecarFrameError> read_frame(const http::RecordSchema<Payload>& schema,
                                                     std::string_view line,
                                                     SidecarFrameError::Kind undecodable) {
    auto payload = schema.read_json_line(line);
    if (!payload) {
        return std::unexpected(SidecarFrameError{undecodable, std::move(payload.error().text)});
    }
    return std::move(*payload);
}

}  // namespace

std::string SidecarFrameError::text() const {
    switch (kind) {
        case Kind::UndecodableReady:
            return "failed to decode ready frame: " + detail;
        case Kind::UnexpectedStatus:
            return "expected ready status, got " + detail;
        case Kind::UndecodableStopResult:
            // Leaves the switch for the bare detail, as a stop result's error gets no prefix.
            break;
    }
    return detail;
}

// Three outcomes: a trimmed line, an empty optional at the end of the output, or the read error.
std::expected<std::optional<std::string>, std::error_code> read_next_frame(
    BufferedReader& reader, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string line;
    for (;;) {
        line.clear();
        // The deadline is a fixed point in time, so a run of blank lines cannot extend the wait.
        auto got = deadline ? reader.read_line_until(line, *deadline) : reader.read_line(line);
        if (!got) return std::unexpected(got.error());
        // A blank line still counts its newline, so zero means the end of the output.
        if (*got == 0) return std::optional<std::string>{};
        auto trimmed = trim_unicode(line);
        if (!trimmed.empty()) return std::optional<std::string>(std::move(trimmed));
    }
}

// Stricter than decoding alone: a well-formed frame with another status, "Ready" included, is an
// error that carries that status.
std::expected<ReadyPayload, SidecarFrameError> parse_ready_frame(std::string_view line) {
    auto payload = decode_ready_payload(line);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (payload->status != "ready") {
        return std::unexpected(
            SidecarFrameError{SidecarFrameError::Kind::UnexpectedStatus, payload->status});
    }
    return std::move(*payload);
}

std::expected<ReadyPayload, SidecarFrameError> decode_ready_payload(std::string_view line) {
    return read_frame(kReadyPayload, line, SidecarFrameError::Kind::UndecodableReady);
}

std::expected<StopResultPayload, SidecarFrameError> decode_stop_result_payload(
    std::string_view line) {
    return read_frame(kStopResultPayload, line, SidecarFrameError::Kind::UndecodableStopResult);
}

// Scans backwards one line at a time. For "a\nb\n\n" the first pass finds an empty line and cuts
// the text to "a\nb\n"; the second returns "b".
std::optional<std::string> last_non_empty_line(std::string_view text) {
    while (!text.empty()) {
        std::string_view piece = text;
        if (piece.back() == '\n') piece.remove_suffix(1);
        const std::size_t lf = piece.rfind('\n');
        const std::size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view line = piece.substr(begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto trimmed = trim_unicode(line);
        if (!trimmed.empty()) return trimmed;
        // The cut falls before the line just examined, so the text shrinks on each pass and the
        // loop ends.
        text = text.substr(0, begin);
    }
    return std::nullopt;
}

std::string sidecar_error_output(std::string_view text) {
    auto trimmed = trim_unicode(text);
    return trimmed.empty() ? std::string(kNoDetail) : trimmed;
}

std::uint64_t rounded_duration_seconds(double seconds) {
    // NaN has to be caught by name, since it compares false with everything and would reach the
    // cast.
    if (std::isnan(seconds) || seconds <= 0) return 0;
    // Halves round away from zero: 2.5 gives 3, and 0.4 gives 0.
    const double rounded = std::round(seconds);
    // The bound is 2^64, the first double too large for the type. Casting it or infinity would be
    // undefined, so both give the maximum.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}
