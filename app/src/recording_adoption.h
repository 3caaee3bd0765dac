#pragma once

// Recordings whose entry never reached the inbox: the helper killed or the machine cut off while
// it recorded, or a store that could not be written at the stop. The capture program finishes or
// leaves the file in the recordings directory; at the next start the helper takes each such file
// into the inbox, with the title and start time its recording had.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "recording.h"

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
void keep_recording_record(const std::filesystem::path& audio_path,
                           const ActiveRecording& recording);

/// The record beside `audio_path`; none when it is missing or unreadable.
std::optional<RecordingRecord> read_recording_record(const std::filesystem::path& audio_path);

/// Removes the records of recordings whose entries are now in the store.
void forget_recording_records(std::span<const StoredRecording> stored);

/// What the adoption did.
struct Adoption {
    std::size_t adopted = 0;  // files taken into the inbox
    std::size_t removed = 0;  // files without audio, removed
};

/// Takes into the inbox, as "pending_claim", every ".wav" file of the store's recordings
/// directory that no entry names and that holds audio: its header brought up to date, its size
/// and duration what it holds, its id, title and start time from its record (else its name, the
/// untitled title and the time its samples began). A file without audio is removed, and so is a
/// record whose file is gone or already has its entry. Then the inbox is saved. Call it while
/// this process holds the data directory's lock; a file another process still writes (the
/// capture child of a helper that was killed, finishing) is waited for a few seconds.
Adoption adopt_left_recordings(const AppState& state);
