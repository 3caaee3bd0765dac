#pragma once

#include <optional>
#include <string>

#include "http/record_reader.h"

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
