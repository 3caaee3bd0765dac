#include "recording.h"

#include "unicode_text.h"

namespace {
constexpr std::string_view kUntitled = "Reunion sin titulo";
}

std::string StartRecordingRequest::normalized_title() const {
    if (title) {
        const auto trimmed = trim_white_space(*title);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(kUntitled);
}

const http::RecordSchema<StartRecordingRequest>& StartRecordingRequest::schema() {
    static const http::RecordSchema<StartRecordingRequest> schema(
        "StartRecordingRequest", {http::field("mode", &StartRecordingRequest::mode),
                                  http::field("source", &StartRecordingRequest::source),
                                  http::field("title", &StartRecordingRequest::title)});
    return schema;
}
