#pragma once

// Recordings whose entry never reached the inbox: the helper killed or the machine cut off while
// it recorded, or a store that could not be written at the stop. The capture program finishes or
// leaves the file in the recordings directory; at the next start the helper takes each such file
// into the inbox, with the title and start time its recording had. A file that a capture program
// still writes is taken once it is done.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inbox/inbox.h"
#include "recording/recorder.h"
#include "recording/recording_record.h"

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
Adoption adopt_left_recordings(const HelperStore& store, Inbox& inbox, const Recorder& recorder);

/// Tries again what an adoption left: held files whose writer let go are taken, entries a busy
/// database could not take are saved. What is still left.
Adoption adopt_what_was_left(const HelperStore& store, Inbox& inbox, const Recorder& recorder,
                             Adoption left);

/// Tries again what `left` holds every half second, on a thread of its own, until nothing is left.
void keep_adopting(std::shared_ptr<const HelperStore> store, std::shared_ptr<Inbox> inbox,
                   std::shared_ptr<const Recorder> recorder, Adoption left);
