/*
 * Builds the shared state in its different forms and carries out the pairing and output-path work
 * on it. `make_state` is the common base: `from_store` fills it from a database, `loading` leaves
 * it empty until the lists arrive, and `memory_only` gives it no store. `fallback_at` goes from
 * one form to the next until one works. The later methods are const because they change the lists
 * behind shared pointers, which copies of the state see too. A null `store` is what sends
 * persisting and path building down the memory-only branch.
 */
#include "app_state.h"

#include <algorithm>

#include "codex/codex_shared_state.h"
#include "os/uuid.h"
#include "pairing/pairing_approval.h"

namespace {

/// A state with empty lists around the given store (or none) and data directory.
AppState make_state(std::vector<StoredRecording> recordings, std::vector<PairingToken> sessions,
                    std::shared_ptr<const HelperStore> store, std::filesystem::path data_dir) {
    AppState state;
    // Created before the inbox, which is given the same pointer and so sees later changes of the
    // load status.
    state.load = std::make_shared<StoreLoad>();
    state.recorder = std::make_shared<Recorder>();
    state.inbox = std::make_shared<Inbox>(std::move(recordings), store, state.load);
    state.pending_pairings = std::make_shared<Locked<std::vector<PairingRequest>>>();
    state.trusted_sessions = std::make_shared<SavedList<PairingToken>>();
    state.trusted_sessions->value = std::move(sessions);
    state.codex = std::make_shared<CodexSharedState>();
    // Moved only at this point: the inbox above needed a copy of the pointer, and an earlier move
    // would have handed it null.
    state.store = std::move(store);
    state.data_dir = std::move(data_dir);
    return state;
}

}  // namespace

std::expected<AppState, HelperStoreError> AppState::from_store(HelperStore store) {
    // Both lists are read before a state is built, so an unreadable store gives an error and never
    // a half-filled state.
    auto sessions = store.load_trusted_sessions();
    if (!sessions) return std::unexpected(sessions.error());
    auto recordings = store.load_pending_recordings();
    if (!recordings) return std::unexpected(recordings.error());
    // Set after the two loads, which therefore ran with the timeout the store came with. It has to
    // happen before the store becomes const below.
    store.busy_timeout = kStoreBusyTimeout;
    // The path is read before the store is moved away in the next statement.
    std::filesystem::path data_dir = parent_directory(store.path).value_or(".");
    return make_state(std::move(*recordings), std::move(*sessions),
                      std::make_shared<const HelperStore>(std::move(store)), std::move(data_dir));
}

AppState AppState::fallback(bool default_locked) {
    return fallback_at(StorePathEnv::from_process(), default_locked);
}

AppState AppState::fallback_at(const StorePathEnv& env, bool default_locked) {
    // A failure in here is not reported; control simply falls through to the temporary directory.
    if (default_locked) {
        if (auto store = HelperStore::open_for(env)) {
            if (auto state = from_store(std::move(*store))) return std::move(*state);
        }
    }
    const auto temp_dir = user_temporary_directory(env.temp);
    if (temp_dir) {
        if (auto store = HelperStore::open_in_temporary_directory(*temp_dir)) {
            // Another helper whose own store failed may be using this one.
            auto lock = InstanceLock::acquire(*temp_dir / kAppDirName);
            // A lock that cannot be had is turned into a store error, so that it and a failed load
            // take the same way on to the memory-only state.
            auto state = lock ? from_store(std::move(*store))
                              : std::unexpected(HelperStoreError::io(lock.error().text()));
            if (state) {
                // `*lock` can be used because `state` holds a value only when the lock was taken.
                // Keeping it in the state holds the directory for as long as a copy of the state
                // lives.
                state->instance_lock = std::make_shared<const InstanceLock>(std::move(*lock));
                return std::move(*state);
            }
        }
    }
    // A temporary directory that failed its check is the data folder itself, so that recordings
    // are refused there rather than made through it.
    if (!temp_dir) return memory_only(temp_dir.error().path);
    // The folder's store may be another helper's: its recordings left behind are taken from
    // "recordings" there, never from this state's own folder.
    AppState state = memory_only(*temp_dir / kAppDirName);
    // The random suffix gives each fallen-back state a folder of its own, even when several
    // helpers share the temporary directory.
    state.memory_recordings_dir =
        state.data_dir / (std::string(kRecordingsDirName) + "-" + uuid_text(new_uuid_v4()));
    return state;
}

AppState AppState::loading(std::filesystem::path database) {
    std::filesystem::path data_dir = parent_directory(database).value_or(".");
    AppState state = make_state({}, {}, std::make_shared<const HelperStore>(std::move(database)),
                                std::move(data_dir));
    // Until this is switched to loaded, `persist_sessions` answers with a busy error, so the empty
    // starting list cannot overwrite the sessions in the database.
    state.load->set(false);
    return state;
}

AppState AppState::memory_only(std::filesystem::path data_dir) {
    AppState state = make_state({}, {}, nullptr, std::move(data_dir));
    state.memory_recordings_dir = state.data_dir / kRecordingsDirName;
    return state;
}

std::expected<void, HelperStoreError> AppState::persist_sessions() const {
    // Having no store counts as success, so approvals work in the memory-only state too.
    if (!store) return {};
    if (!load->loaded()) return std::unexpected(HelperStoreError::busy_database());
    return save_newest(*trusted_sessions, [this](std::span<const PairingToken> sessions) {
        return store->save_trusted_sessions(sessions);
    });
}

std::expected<std::optional<PairingToken>, HelperStoreError>
AppState::approve_latest_pairing_request() const {
    auto token = approve_latest_request(*pending_pairings, *trusted_sessions);
    // Nothing was approved, so there is nothing to save.
    if (!token) return token;
    if (auto persisted = persist_sessions(); !persisted) {
        return std::unexpected(std::move(persisted.error()));
    }
    return token;
}

std::optional<PairingRequest> AppState::find_pair_request(
    const boost::uuids::uuid& request_id) const {
    std::lock_guard lock(pending_pairings->mutex);
    for (const PairingRequest& request : pending_pairings->value) {
        // A copy is returned, because a reference into the list could dangle once the lock is
        // released.
        if (request.request_id == request_id) return request;
    }
    return std::nullopt;
}

PairingRequest AppState::register_pair_request(const std::string& origin,
                                               std::optional<std::string> session_id) const {
    // The search, the bound and the insertion share one lock. Two calls with the same origin and
    // session thus end up with one request, and a repeated call gets the existing one back.
    std::lock_guard lock(pending_pairings->mutex);
    for (const PairingRequest& request : pending_pairings->value) {
        if (request.matches_session(origin, session_id)) return request;
    }
    PairingRequest request = PairingRequest::create(origin, std::move(session_id));
    // Unapproved requests are bounded; approved ones stay, since their pollers still need them.
    auto& requests = pending_pairings->value;
    const auto is_pending = [](const PairingRequest& r) {
        return r.status == PairingRequestStatus::Pending;
    };
    if (static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), is_pending)) >=
        kMaxPendingPairingRequests) {
        // New requests are appended, so the first pending one is the oldest, and it makes room for
        // the new one. The limit has to be at least 1: the count then proves that a pending entry
        // exists and `find_if` cannot return `end`.
        requests.erase(std::find_if(requests.begin(), requests.end(), is_pending));
    }
    requests.push_back(request);
    return request;
}

std::expected<std::filesystem::path, RecordingPathError> AppState::prepare_recording_output_path(
    const std::string& recording_id) const {
    std::filesystem::path dir;
    if (store) {
        auto ensured = store->ensure_recordings_dir();
        if (!ensured) return std::unexpected(RecordingPathError{std::move(ensured.error())});
        dir = std::move(*ensured);
    } else {
        dir = memory_recordings_dir;
        // The data folder comes first because the recordings folder lies inside it. Each one is
        // checked after it is made, since a folder that already existed may not be private.
        for (const auto& folder : {data_dir, dir}) {
            if (auto made = create_private_directories(folder); !made) {
                return std::unexpected(RecordingPathError{made.error()});
            }
            if (auto checked = check_private_directory(folder); !checked) {
                return std::unexpected(RecordingPathError{std::move(checked.error())});
            }
        }
    }
    return dir / (recording_id + ".wav");
}

RecordingPlace AppState::recording_place() const {
    // The function owns a copy of the state, so the recorder can call it after this object is
    // gone.
    return [state = *this](const std::string& recording_id) {
        return state.prepare_recording_output_path(recording_id);
    };
}
