#pragma once

// What a recording's start keeps beside its file, so that a recording whose entry never reached
// the inbox comes back with its title and start time.

#include <filesystem>
#include <optional>
#include <string>

/// What a recording's start keeps beside its file, in "<id>.json" (the user's alone), until its
/// entry is in the store.
struct RecordingRecord {
    std::string id;
    std::string title;
    std::string source;      // "web" or "hotkey"
    std::string created_at;  // the start time's decimal text, as the entry's "createdAt"
};

/// "<id>.json" beside the recording file "<id>.wav".
std::filesystem::path recording_record_path(const std::filesystem::path& audio_path);

/// Writes the record of the recording that starts into `audio_path`. A record that cannot be
/// written is said on stderr; the recording goes on without it.
void keep_recording_record(const std::filesystem::path& audio_path, const RecordingRecord& record);

/// The record beside `audio_path`; none when it is missing or unreadable.
std::optional<RecordingRecord> read_recording_record(const std::filesystem::path& audio_path);

/// Removes the record beside `audio_path`, once its entry is in the store.
void forget_recording_record(const std::filesystem::path& audio_path);
