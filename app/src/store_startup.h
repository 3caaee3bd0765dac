#pragma once

// The store the program starts with, and what the user is told about it: a store that cannot be
// written, a damaged database set aside for a new one, or a data directory that could not be used
// at all, so that recordings made now are not kept past the session.

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "inbox/store.h"
#include "os/instance_lock.h"
#include "recording/adoption.h"

/// A desktop notification to show once the shell runs.
struct StartupNotice {
    std::string title;
    std::string body;
    bool operator==(const StartupNotice&) const = default;
};

struct StartupState {
    AppState state;
    std::vector<StartupNotice> notices;
    /// What the adoption left for later (`keep_adopting`).
    Adoption left;
};

/// The shared state of a start whose data directory lock was taken (else `lock_failure`):
/// 1. the store at the default path, loaded; a database that another process holds locked is
///    not waited for: the state is then `AppState::loading`, to be loaded by `load_store_later`;
/// 2. a database there that SQLite finds not a database or malformed is set aside
///    (`set_aside_damaged_store`) and a new one made in its place: pairings are lost, recordings
///    come back through the adoption;
/// 3. otherwise "failed to initialize helper store: <error>" and the fallback chain, and when the
///    state is not on the default store the user is told recordings are not kept past the session;
/// 4. a store that takes no writes is said (one that another process holds busy is not waited
///    for, nor said);
/// 5. the recordings left behind that no process holds are adopted (`adopt_left_recordings`).
/// Each case prints one line on stderr and adds one notice.
StartupState open_startup_state(const StorePathEnv& env,
                                const std::optional<InstanceLockError>& lock_failure);

/// A start whose database another process held locked got a state that is still `loading`:
/// loads it on a thread of its own once the database lets go (its stored lists first, then what
/// the session added), then adopts the recordings left behind.
void load_store_later(AppState state, StorePathEnv env);

/// Renames the database, and its "-wal" and "-shm" when present, to
/// "<database>.damaged-<UTC time of `now`>" (and "-wal", "-shm" after it, so that SQLite opening
/// the renamed file finds its log), never over an existing file. The new path, or the file that
/// could not be renamed and why.
std::expected<std::filesystem::path, HelperStoreError> set_aside_damaged_store(
    const std::filesystem::path& database, std::time_t now);
