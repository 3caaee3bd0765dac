#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform_error.h"

/// The first frame from the main program.
struct StartRequest {
    std::string mode;
    std::string outputPath;
    std::string title;
};

/// The first line the capture program writes: {"status":"ready"}.
struct ReadyFrame {
    std::string status = "ready";
};

/// The second line the capture program writes, after the stop. A recording that met a failure
/// after the ready frame still ends with one: the file holds everything written up to the last
/// sample, and `error` carries the failure's text (the program then exits 1).
struct StopResult {
    double durationSeconds = 0;
    std::uint64_t sizeBytes = 0;
    std::optional<std::string> error;

    bool operator==(const StopResult&) const = default;
};

/// Decodes one JSON object with the three string keys "mode", "outputPath" and "title" (others
/// are ignored); any other input fails with the decoder's description.
std::expected<StartRequest, PlatformError> decodeStartRequest(std::string_view json);

std::string encode(const ReadyFrame& frame);
std::string encode(const StopResult& result);
