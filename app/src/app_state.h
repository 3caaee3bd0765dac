#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "inbox/inbox.h"
#include "inbox/saved_list.h"
#include "inbox/store.h"
#include "os/instance_lock.h"
#include "pairing/pairing.h"
#include "private_files.h"
#include "recording/recorder.h"

struct CodexSharedState;  // codex/codex_shared_state.h

/// The shared application state. Copies share every list and lock; no field is ever replaced.
struct AppState {
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<Locked<std::vector<PairingRequest>>> pending_pairings;
    std::shared_ptr<SavedList<PairingToken>> trusted_sessions;
    std::shared_ptr<CodexSharedState> codex;
    std::shared_ptr<const HelperStore> store;  // absent only in the memory-only state
    std::filesystem::path data_dir;
    /// Without a store: the folder recordings go to. A state that fell back to memory beside a
    /// store another helper uses has one of its own, where no helper looks for recordings left
    /// behind.
    std::filesystem::path memory_recordings_dir;
    /// The lock of the temporary-directory store's directory, in the state that fell back to it
    /// (the program's start holds the default directory's lock itself).
    std::shared_ptr<const InstanceLock> instance_lock;
    std::shared_ptr<StoreLoad> load;

    static std::expected<AppState, HelperStoreError> from_store(HelperStore store);
    /// The fallback chain: the default store once more when `default_locked` (the caller holds
    /// the lock of its directory), a store under the user's temporary directory under a lock of
    /// its own, then a state held in memory only. Prints nothing and never fails.
    static AppState fallback(bool default_locked);
    /// The fallback chain for the given environment values.
    static AppState fallback_at(const StorePathEnv& env, bool default_locked = true);
    /// A state over the store at `database` whose lists are still to be loaded: empty until
    /// `load` says they are there.
    static AppState loading(std::filesystem::path database);
    /// A state held in memory only, with the given data directory.
    static AppState memory_only(std::filesystem::path data_dir);

    std::expected<void, HelperStoreError> persist_sessions() const;
    /// Approves the newest pending pairing request (`approve_latest_request`) and persists the
    /// trusted sessions. No token when nothing was pending; the error of a failed persist, in
    /// which case the approval still stands in memory.
    std::expected<std::optional<PairingToken>, HelperStoreError> approve_latest_pairing_request()
        const;
    std::optional<PairingRequest> find_pair_request(const boost::uuids::uuid& request_id) const;
    PairingRequest register_pair_request(const std::string& origin,
                                         std::optional<std::string> session_id) const;

    /// "<recordings dir>/<recording id>.wav". Without a store the folder is
    /// `memory_recordings_dir`, and it and the data folder must be the user's alone.
    std::expected<std::filesystem::path, RecordingPathError> prepare_recording_output_path(
        const std::string& recording_id) const;
    /// `prepare_recording_output_path` as the recorder takes it.
    RecordingPlace recording_place() const;
};
