/*
 * Builds the state a start runs on and never waits for a busy database. It loads the store, moves
 * a damaged database aside and loads again, and otherwise returns a state still loading or the
 * fallback. What the user has to know is collected as notices and returned with the state, while
 * the technical cause goes to stderr. A state still loading is completed by a detached thread,
 * which merges the stored lists into the ones the session already uses, marks the state loaded,
 * saves, and then adopts recordings left behind.
 */
#include "store_startup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "diagnostics.h"

namespace {

namespace fs = std::filesystem;

// SQLite's side files, named by appending these to the whole database name. They are moved in this
// order, before the database itself.
constexpr const char* kSideFiles[] = {"-wal", "-shm"};

// Uses lstat, so a dangling symbolic link counts as present. A failure other than ENOENT counts as
// present too: a name that cannot be examined is not taken to be free.
bool exists_unfollowed(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Time zone plays no part, and the fixed-width fields make names sort by time: 0 gives
// "19700101T000000Z", 16 characters.
std::string utc_label(std::time_t now) {
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, length);
}

// The kernel checks and renames in one step, so a file that appears after the name was chosen is
// not overwritten. On failure errno holds the reason, and callers must read it before another
// call.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

/// How often a database that another process holds locked is tried again.
constexpr auto kBusyRetry = std::chrono::milliseconds(500);

/// Loads the store without waiting for a database that another process holds busy: that fails
/// at once, `busy()`.
std::expected<AppState, HelperStoreError> load(const StorePathEnv& env,
                                               const std::optional<InstanceLockError>& lock) {
    // A directory that cannot be locked is not used: the store goes to its fallback.
    if (lock) return std::unexpected(HelperStoreError::io(lock->text()));
    auto store = HelperStore::open_for(env, std::chrono::milliseconds(0));
    if (!store) return std::unexpected(store.error());
    return AppState::from_store(std::move(*store));
}

// Shows just the file name, to keep the text short; the full path is in the line printed on
// stderr.
StartupNotice damaged_notice(const fs::path& aside) {
    return {"Base de datos del helper danada",
            "La guarde aparte como " + aside.filename().string() +
                " y empece una nueva. Las conexiones con Nuvelta deben aprobarse de nuevo; las "
                "grabaciones guardadas vuelven al inbox local."};
}

StartupNotice not_kept_notice(const fs::path& data_dir) {
    return {"Las grabaciones no se conservaran",
            "No pude usar la carpeta de datos del helper (" + data_dir.string() +
                "). Las grabaciones que hagas ahora no se conservan despues de esta sesion."};
}

StartupNotice unwritable_notice() {
    return {"No puedo guardar cambios del helper",
            "La base de datos del helper no admite escritura: las conexiones que apruebes y el "
            "inbox no se guardaran. Las grabaciones quedan en la carpeta del helper y vuelven al "
            "inbox local cuando se pueda escribir de nuevo."};
}

}  // namespace

// Works in two stages: find a name free for the database and both side files, then move the files.
// When a move fails, those already moved go back to their old names, so that the database is not
// parted from its log.
std::expected<fs::path, HelperStoreError> set_aside_damaged_store(const fs::path& database,
                                                                  std::time_t now) {
    const std::string stem = database.native() + ".damaged-" + utc_label(now);
    fs::path aside;
    for (int attempt = 1;; ++attempt) {
        // The first try has no number, so a second database set aside within the same second ends
        // in "-2".
        aside = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
        bool taken = exists_unfollowed(aside);
        for (const char* suffix : kSideFiles)
            taken = taken || exists_unfollowed(aside.native() + suffix);
        if (!taken) break;
    }
    // The log first: a log left at the old name would be taken for the new database's.
    std::vector<const char*> moved;
    for (const char* suffix : kSideFiles) {
        const fs::path from = database.native() + suffix;
        if (!exists_unfollowed(from)) continue;
        if (!rename_no_replace(from, aside.native() + suffix)) {
            // Taken before the renames below, which may overwrite errno.
            const std::error_code error(errno, std::system_category());
            for (const char* back : moved)
                rename_no_replace(aside.native() + back, database.native() + back);
            return std::unexpected(
                HelperStoreError::io(from.string() + ": " + os_error_text(error)));
        }
        moved.push_back(suffix);
    }
    // The database goes last: until this succeeds it is still at its old name, and moving the side
    // files back restores the start.
    if (!rename_no_replace(database, aside)) {
        const std::error_code error(errno, std::system_category());
        for (const char* back : moved)
            rename_no_replace(aside.native() + back, database.native() + back);
        return std::unexpected(
            HelperStoreError::io(database.string() + ": " + os_error_text(error)));
    }
    return aside;
}

StartupState open_startup_state(const StorePathEnv& env,
                                const std::optional<InstanceLockError>& lock_failure) {
    std::vector<StartupNotice> notices;
    const fs::path default_path = store_path_for(env);
    auto built = load(env, lock_failure);
    // The set-aside works on plain file names, so a path that is an SQLite URI goes straight to
    // the fallback.
    if (!built && built.error().damaged() && !is_sqlite_uri(default_path)) {
        // If the files cannot be moved, `built` keeps the damage error and the fallback below
        // takes over.
        if (auto aside = set_aside_damaged_store(default_path, std::time(nullptr))) {
            print_diagnostic("helper store is damaged (" + built.error().text() +
                             "): kept aside as " + aside->string() +
                             " and replaced; pairings must be approved again");
            notices.push_back(damaged_notice(*aside));
            // Makes the new database. A failure here replaces the first error and is handled by
            // the cases below, busy included.
            built = load(env, lock_failure);
        }
    }

    // A database that another process holds locked is neither damaged nor lost: it is loaded once
    // it lets go (`load_store_later`), and nothing waits for it now.
    if (!built && built.error().busy()) {
        // Adoption is left to `load_store_later`, since there is no loaded inbox yet to adopt
        // into.
        return {AppState::loading(default_path), std::move(notices), {}};
    }

    AppState state = [&] {
        if (built) return std::move(*built);
        print_diagnostic("failed to initialize helper store: " + built.error().text());
        // The second argument is false when the data directory's lock could not be taken.
        AppState fallback = AppState::fallback_at(env, !lock_failure.has_value());
        // A fallback that still uses the default path gets no notice, as its recordings are kept
        // where they belong.
        if (!fallback.store || fallback.store->path != default_path) {
            notices.push_back(not_kept_notice(parent_directory(default_path).value_or(".")));
        }
        return fallback;
    }();

    if (state.store) {
        // A database can load well and still refuse writes, for example when its file is
        // read-only, so this is checked apart from the load.
        if (auto writable = state.store->check_writable(); !writable) {
            print_diagnostic("helper store cannot be written: " + writable.error().text());
            notices.push_back(unwritable_notice());
        }
    }
    // Without a store nothing is adopted, and the empty value leaves nothing for later.
    Adoption adoption = state.store
                            ? adopt_left_recordings(*state.store, *state.inbox, *state.recorder)
                            : Adoption{};
    return {std::move(state), std::move(notices), std::move(adoption)};
}

void load_store_later(AppState state, StorePathEnv env) {
    if (state.load->loaded()) return;
    // Captures copies, because the detached thread outlives this call. The state's pointers still
    // lead to the lists the session is using.
    const auto work = [state, env] {
        bool said = false;
        for (;;) {
            auto built = load(env, std::nullopt);
            if (built) {
                // Whatever the session added meanwhile comes after what was stored.
                bool approved_meanwhile = false;
                {
                    // Held for the merge alone and released before `persist_sessions` runs.
                    std::lock_guard lock(state.trusted_sessions->mutex);
                    auto& list = state.trusted_sessions->value;
                    approved_meanwhile = !list.empty();
                    const auto& stored = built->trusted_sessions->value;
                    list.insert(list.begin(), stored.begin(), stored.end());
                }
                const bool made_meanwhile = state.inbox->put_stored_first(built->inbox->entries());
                // Set after both lists hold the stored entries and before the saves, so a save
                // writes old and new entries together.
                state.load->set(true);
                // What the session added meanwhile could not be saved yet.
                if (approved_meanwhile) (void)state.persist_sessions();
                if (made_meanwhile) (void)state.inbox->save();
                keep_adopting(state.store, state.inbox, state.recorder,
                              adopt_left_recordings(*state.store, *state.inbox, *state.recorder));
                return;
            }
            // Another failure is tried again like a busy one, but printed once rather than every
            // 500 ms.
            if (!built.error().busy() && !said) {
                print_diagnostic("failed to load helper store: " + built.error().text());
                said = true;
            }
            std::this_thread::sleep_for(kBusyRetry);
        }
    };
    try {
        // std::thread throws when the system can start no more threads. That is printed, and the
        // program goes on without this load.
        std::thread(work).detach();
    } catch (const std::system_error& failure) {
        print_diagnostic(std::string("failed to load helper store: ") + failure.what());
    }
}
