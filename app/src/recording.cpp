/*
 * Binds three JSON fields of a start request to its members, and gives a recording a fixed title
 * when none was sent or nothing is left of it after trimming.
 */
#include "recording.h"

#include "text.h"

const http::RecordSchema<StartRecordingRequest> kStartRecordingRequest{
    "StartRecordingRequest",
    {http::field("mode", &StartRecordingRequest::mode),
     http::field("source", &StartRecordingRequest::source),
     http::field("title", &StartRecordingRequest::title)},
};

namespace {
constexpr std::string_view kUntitled = "Reunion sin titulo";
}

std::string StartRecordingRequest::normalized_title() const {
    if (title) {
        auto trimmed = trim_unicode(*title);
        if (!trimmed.empty()) return trimmed;
    }
    return std::string(kUntitled);
}
