#pragma once

// Recordings whose entry never reached the inbox: the helper killed or the machine cut off while
// it recorded, or a store that could not be written at the stop. The capture program finishes or
// leaves the file in the recordings directory; at the next start the helper takes each such file
// into the inbox, with the title and start time its recording had. A file that a capture program
// still writes is taken once it is done.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

/// Removes the record beside `audio_path`, once its entry is in the store.
void forget_recording_record(const std::filesystem::path& audio_path);

/// What the adoption did, and what it had to leave for later.
struct Adoption {
    std::size_t adopted = 0;  // files taken into the inbox
    std::size_t removed = 0;  // files without audio, removed
    /// Files whose lock another process holds (a capture program still writing): left as they
    /// are, and taken once it lets go.
    std::vector<std::filesystem::path> held;
    /// Files taken into the inbox whose entries a database that another process held busy could
    /// not take yet.
    std::vector<std::filesystem::path> unsaved;
};

/// Takes into the inbox, as "pending_claim", every ".wav" file of the store's recordings
/// directory that no entry names, that no process holds and that holds audio: its header
/// brought up to date, its size and duration what it holds (at least a second, as at a stop),
/// its id, title and start time from its record (else a new id, the untitled title and the time
/// its samples began). A file is only touched once its lock is taken, which the capture program
/// holds for as long as it writes it. A file whose name is not a recording id the store can read
/// back is renamed to a new one, with its record. A file that holds no more than a header is
/// removed, and so is a record whose file is gone or already has its entry; a file that is not
/// one the capture program writes is left as it is, unlisted, and said on stderr. Then the inbox
/// is saved, without waiting for a database that another process holds busy.
Adoption adopt_left_recordings(const AppState& state);

/// Tries again what an adoption left: held files whose writer let go are taken, entries a busy
/// database could not take are saved. What is still left.
Adoption adopt_what_was_left(const AppState& state, Adoption left);

/// Tries again what `left` holds every half second, on a thread of its own, until nothing is left.
void keep_adopting(AppState state, Adoption left);
