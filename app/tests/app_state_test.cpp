/*
 * Exercises the ways an AppState is built and what it then does with its store: loading from an
 * open HelperStore, falling back from the default database to a temporary folder and then to
 * memory, and running in memory from the start. Failures are provoked with real file system
 * obstacles, mostly a plain file named "blocker" standing where a directory is needed. The later
 * tests drive the finished state: output paths for recordings, saves the database refuses, and the
 * pairing list that copies of a state share.
 */
#include "app_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "os/uuid.h"
#include "other_user.h"
#include "recording/recorder.h"
#include "temp_dir.h"

namespace {

constexpr const char* kOrigin = "http://127.0.0.1:5177";

// Builds an entry without creating the file it names: id "a" gives "/r/a.wav". The id is used
// twice and braces evaluate left to right, so moving it into the first member would leave the path
// built from a moved-from string.
StoredRecording recording(std::string id, std::uint64_t size = 10) {
    return StoredRecording{id,         RecordingState::Known::PendingClaim,
                           "T",        "/r/" + id + ".wav",
                           "1",        1,
                           size,       false,
                           "audio/wav"};
}

// Reads the database rather than the inbox, so a test can tell what was saved from what is merely
// held in memory.
std::vector<std::string> stored_ids(const HelperStore& store) {
    const auto loaded = store.load_pending_recordings().value();
    std::vector<std::string> out;
    for (const auto& r : loaded) out.push_back(r.id);
    return out;
}

/// The environment that names the default database and the temporary directory.
StorePathEnv on_paths(const std::filesystem::path& default_db,
                      const std::filesystem::path& tmpdir) {
    // The effective user id is that of the test process, so folders the test creates itself pass
    // as the user's own.
    return {default_db.string(), std::nullopt, {tmpdir.string(), std::nullopt, ::geteuid()}};
}

// The stream does not create directories, hence the first step. It is a temporary, so the content
// is flushed and the file closed before the function returns.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

}  // namespace

TEST(AppStateFromStore, LoadsBothListsAndTakesTheDatabaseDirectory) {
    TempDir dir;
    auto store = HelperStore::open_at(dir / "d" / "helper.db").value();
    // Both lists must be saved before from_store runs, since the state takes its contents from the
    // store at that point.
    ASSERT_TRUE(store.save_pending_recordings(std::vector{recording("a")}));
    ASSERT_TRUE(store.save_trusted_sessions(std::vector<PairingToken>{{"t", kOrigin, "s"}}));

    auto state = AppState::from_store(store);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->data_dir, dir / "d");
    ASSERT_EQ(state->inbox->size(), 1u);
    ASSERT_EQ(state->trusted_sessions->value.size(), 1u);
    EXPECT_EQ(state->trusted_sessions->value[0].session_id, std::optional<std::string>("s"));
    ASSERT_NE(state->recorder, nullptr);
    EXPECT_FALSE(state->recorder->current().has_value());
    EXPECT_TRUE(state->pending_pairings->value.empty());
    EXPECT_NE(state->codex, nullptr);
    ASSERT_NE(state->store, nullptr);
    EXPECT_EQ(state->store->path, dir / "d" / "helper.db");
}

// One row of the table below. When db is set, the state's data directory must be that file's
// parent; when it is empty, the folder under temp_dir is expected although no store is there.
struct FallbackCase {
    std::string name;
    std::function<void(const TempDir&)> prepare;
    std::string default_db;         // relative to the test directory
    std::string temp_dir;           // relative to the test directory
    std::optional<std::string> db;  // the store the state ends up with; none: memory only
};

TEST(AppStateFallback, TriesTheDefaultThenTheTemporaryDirectoryThenMemory) {
    // A path below a plain file can't be created even by root, whom permission bits would not
    // stop, so the obstacle holds under any user.
    const auto blocker = [](const TempDir& dir) { write_file(dir / "blocker", "x"); };
    const FallbackCase cases[] = {
        {"default works", [](const TempDir&) {}, "home/helper.db", "tmp", "home/helper.db"},
        {"default directory unwritable", blocker, "blocker/home/helper.db", "tmp",
         "tmp/NuveltaHelperMacOS/helper.db"},
        {"default is not a database",
         [](const TempDir& dir) { write_file(dir / "home" / "helper.db", std::string(4096, 'j')); },
         "home/helper.db", "tmp", "tmp/NuveltaHelperMacOS/helper.db"},
        {"default does not load",
         [](const TempDir& dir) {
             // HelperStore creates the tables, then plain SQL adds a row that does not load. The
             // file therefore opens as a valid database, and the chain must move on because of the
             // failed load alone.
             auto store = HelperStore::open_at(dir / "home" / "helper.db").value();
             sqlite3* db = nullptr;
             sqlite3_open(store.path.c_str(), &db);
             sqlite3_exec(db,
                          "INSERT INTO pending_recordings VALUES "
                          "('a', 's', 't', 'p', '1', -1, 0, 0, '')",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "home/helper.db", "tmp", "tmp/NuveltaHelperMacOS/helper.db"},
        {"both unwritable", blocker, "blocker/home/helper.db", "blocker/tmp", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case keeps one case's blocker or database from deciding the
        // next.
        TempDir dir;
        c.prepare(dir);
        const AppState state =
            AppState::fallback_at(on_paths(dir / c.default_db, dir / c.temp_dir));
        if (c.db) {
            ASSERT_NE(state.store, nullptr);
            EXPECT_EQ(state.store->path, dir / *c.db);
            EXPECT_TRUE(std::filesystem::is_regular_file(dir / *c.db));
            EXPECT_EQ(state.data_dir, (dir / *c.db).parent_path());
        } else {
            EXPECT_EQ(state.store, nullptr);
            // With "blocker/tmp" the data directory is blocker/tmp/NuveltaHelperMacOS, which can't
            // exist. The state still names it and has its other parts ready.
            EXPECT_EQ(state.data_dir, dir / c.temp_dir / "NuveltaHelperMacOS");
            EXPECT_NE(state.codex, nullptr);
            EXPECT_TRUE(state.trusted_sessions->value.empty());
        }
    }
}

// The default location is blocked in each case, so the chain has to judge the planted folder. It
// must refuse it, end in memory and give the same ground when a recording path is asked for.
TEST(AppStateFallback, ATemporaryFolderThatIsNotTheUsersAloneIsNotUsed) {
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& folder)> plant;
        // Starts with a space because it is appended straight to the folder's path to form the
        // whole error text.
        std::string reason;
    };
    const Case cases[] = {
        {"made by another user first, with a token of theirs",
         [](const std::filesystem::path& folder) {
             // The exit code tells a failed open (1) from a failed save (2). The planted token
             // matters: had the store been loaded, the trusted sessions checked below would not be
             // empty.
             ASSERT_EQ(run_as_other_user([&] {
                           auto store = HelperStore::open_at(folder / "helper.db");
                           if (!store) return 1;
                           const PairingToken planted{"planted", kOrigin, std::nullopt};
                           return store->save_trusted_sessions(std::vector{planted}) ? 0 : 2;
                       }),
                       0);
         },
         " belongs to another user"},
        {"a link to a folder of the user's",
         [](const std::filesystem::path& folder) {
             // The target lies beside the shared directory, and "../mine" is resolved from the
             // directory holding the link. It is the user's own folder, so the link itself is the
             // one ground for refusal.
             std::filesystem::create_directories(folder.parent_path().parent_path() / "mine");
             std::filesystem::create_directory_symlink("../mine", folder);
         },
         " is a symbolic link"},
        {"the user's, but open to everyone's writing",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder);
             // Set explicitly because the umask may strip the write bits from a newly created
             // directory.
             std::filesystem::permissions(folder, std::filesystem::perms::all);
         },
         " is writable by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto tmp = make_shared_directory(dir.path(), "tmp");
        const auto folder = tmp / "NuveltaHelperMacOS";
        c.plant(folder);
        // Taken after planting, so a recordings folder that came with the planted store is not
        // mistaken for one made by the state.
        const bool had_recordings = std::filesystem::exists(folder / "recordings");
        write_file(dir / "blocker", "x");
        const AppState state = AppState::fallback_at(on_paths(dir / "blocker" / "helper.db", tmp));
        EXPECT_EQ(state.store, nullptr);
        EXPECT_TRUE(state.trusted_sessions->value.empty());
        // Nor do recordings of the memory-only state go there.
        auto output = state.prepare_recording_output_path("r");
        ASSERT_FALSE(output) << *output;
        EXPECT_EQ(output.error().text(), folder.string() + c.reason);
        EXPECT_EQ(std::filesystem::exists(folder / "recordings"), had_recordings);
    }
}

TEST(AppStateFallback, TheTemporaryDirectoryStoreServesOneHelperAtATime) {
    TempDir dir;
    write_file(dir / "blocker", "x");
    const auto fallback_dir = dir / "tmp" / "NuveltaHelperMacOS";
    {
        // The enclosing block bounds the life of this state, which holds the folder's lock for as
        // long as it exists.
        const AppState first =
            AppState::fallback_at(on_paths(dir / "blocker/home/helper.db", dir / "tmp"));
        ASSERT_NE(first.store, nullptr);
        EXPECT_EQ(first.store->path, fallback_dir / "helper.db");
        // The lock is refused even to the process that already holds it, which lets one test play
        // both helpers.
        auto taken = InstanceLock::acquire(fallback_dir);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().kind, InstanceLockError::Kind::Held);

        // A second helper falling back while the first runs there keeps to memory.
        const AppState second =
            AppState::fallback_at(on_paths(dir / "blocker/home/helper.db", dir / "tmp"));
        EXPECT_EQ(second.store, nullptr);
        EXPECT_EQ(second.data_dir, fallback_dir);
        // Its recordings go where the first one never takes recordings left behind from.
        auto output = second.prepare_recording_output_path("r");
        ASSERT_TRUE(output) << output.error().text();
        // Both outputs lie under the same folder but in different subdirectories, one level below
        // it.
        EXPECT_NE(output->parent_path(), first.store->ensure_recordings_dir().value());
        EXPECT_EQ(output->parent_path().parent_path(), fallback_dir);
    }
    // The lock acquired here is a temporary and is released by the end of the statement. Kept in a
    // variable, it would send the next state to memory.
    EXPECT_TRUE(InstanceLock::acquire(fallback_dir)) << "free once the state is gone";

    // Without a default store to try (its directory could not be locked), the chain starts at
    // the temporary directory.
    const AppState unlocked =
        AppState::fallback_at(on_paths(dir / "blocker/home/helper.db", dir / "tmp"), false);
    ASSERT_NE(unlocked.store, nullptr);
    EXPECT_EQ(unlocked.store->path, fallback_dir / "helper.db");
}

TEST(AppStateFallback, NoRecordingGoesThroughAUserFolderInTheSharedDirectoryThatIsNotTheirs) {
    TempDir dir;
    write_file(dir / "blocker", "x");
    std::filesystem::create_directories(dir / "elsewhere");
    // A user id no one has, so that its folder in the shared directory is this test's own.
    const uid_t uid = 3'000'000'000u + static_cast<uid_t>(::getpid());
    const std::filesystem::path folder =
        std::filesystem::path(kSharedTemporaryDirectory) / ("nuvelta-" + std::to_string(uid));
    // Clears what an earlier run with the same process id may have left. On a link, remove deletes
    // the link and not its target.
    std::filesystem::remove(folder);
    std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
    // With no temporary directory given, the location is derived from the user id inside the
    // shared directory.
    const StorePathEnv env{
        (dir / "blocker" / "helper.db").string(), std::nullopt, {std::nullopt, std::nullopt, uid}};
    const AppState state = AppState::fallback_at(env);
    auto output = state.prepare_recording_output_path("r");
    // Done before the checks, because a failing ASSERT returns at once and would leave the link in
    // the shared directory.
    std::filesystem::remove(folder);

    EXPECT_EQ(state.store, nullptr);
    ASSERT_FALSE(output) << *output;
    EXPECT_EQ(output.error().text(), folder.string() + " is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST(AppStateMemoryOnly, PersistsWriteNothingAndRecordingsGoUnderTheDataDir) {
    TempDir dir;
    const auto data_dir = dir / "tmp" / "NuveltaHelperMacOS";
    const AppState state = AppState::memory_only(data_dir);
    state.trusted_sessions->value.push_back(PairingToken::with_session(kOrigin, std::nullopt));
    EXPECT_TRUE(state.persist_sessions());
    EXPECT_TRUE(state.inbox->add(recording("a")));
    // Saving without a store succeeds and touches no disk; directories appear once an output path
    // is requested.
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));

    auto path = state.prepare_recording_output_path("0b7e4ad0-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, data_dir / "recordings" / "0b7e4ad0-1c2d-4e5f-8a9b-0c1d2e3f4a5b.wav");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "recordings"));

    write_file(dir / "blocker", "x");
    auto blocked = AppState::memory_only(dir / "blocker" / "d").prepare_recording_output_path("r");
    ASSERT_FALSE(blocked);
    // This text has no "io error: " prefix, unlike the failure of a state with a store in the next
    // test.
    EXPECT_EQ(blocked.error().text(), "Not a directory (os error 20)");
}

TEST(AppStateOutputPath, UsesTheRecordingsDirectoryBesideTheDatabase) {
    TempDir dir;
    auto state =
        AppState::from_store(HelperStore::open_at(dir / "d" / "helper.db").value()).value();
    // Removed so that the call has to create the directory again.
    std::filesystem::remove(dir / "d" / "recordings");
    auto path = state.prepare_recording_output_path("rec-1");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, dir / "d" / "recordings" / "rec-1.wav");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d" / "recordings"));

    // This works because preparing a path creates no wav file: remove throws on a directory that
    // is not empty.
    std::filesystem::remove(dir / "d" / "recordings");
    write_file(dir / "d" / "recordings", "x");
    auto blocked = state.prepare_recording_output_path("rec-2");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "io error: File exists (os error 17)");
}

TEST(AppStatePersist, FailedSaveKeepsTheChangeInMemoryForTheNextSave) {
    TempDir dir;
    const AppState state =
        AppState::from_store(HelperStore::open_at(dir / "helper.db").value()).value();
    ASSERT_TRUE(state.inbox->add(recording("a")));

    // 1ull << 63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite
    // can hold, so the save fails while the entry is already in the inbox.
    auto failed = state.inbox->add(recording("b", 1ull << 63));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "sqlite error: out of range integral type conversion attempted");
    // The failed save leaves the earlier contents whole.
    EXPECT_EQ(stored_ids(*state.store), std::vector<std::string>{"a"});
    EXPECT_EQ(state.inbox->size(), 2u);
    // The entry the store refused stays: every later save fails on it too, until it goes.
    EXPECT_FALSE(state.inbox->save());
    ASSERT_TRUE(state.inbox->discard("b"));
    EXPECT_EQ(stored_ids(*state.store), std::vector<std::string>{"a"});

    // A store that fails for a while: the change waits in memory for the next save.
    std::filesystem::rename(dir / "helper.db", dir / "helper.db.away");
    // A directory takes over the path so that no new database can be created there while the real
    // one is away.
    std::filesystem::create_directory(dir / "helper.db");
    ASSERT_FALSE(state.inbox->add(recording("c")));
    // The directory must go first, since a file can't be renamed over a directory.
    std::filesystem::remove(dir / "helper.db");
    std::filesystem::rename(dir / "helper.db.away", dir / "helper.db");
    // Nothing is retried on its own: "c" reaches the database with the explicit save that follows.
    EXPECT_EQ(stored_ids(*state.store), std::vector<std::string>{"a"});
    ASSERT_TRUE(state.inbox->save());
    EXPECT_EQ(stored_ids(*state.store), (std::vector<std::string>{"a", "c"}));

    state.trusted_sessions->value.push_back(PairingToken::with_session(kOrigin, " s "));
    ASSERT_TRUE(state.persist_sessions());
    const auto sessions = state.store->load_trusted_sessions().value();
    ASSERT_EQ(sessions.size(), 1u);
    // The spaces around the session id are gone by the time the token is read back.
    EXPECT_EQ(sessions[0].session_id, std::optional<std::string>("s"));
}

// A request matches on origin and trimmed session id, and a blank id counts as none.
TEST(AppStatePairing, RegisterReusesTheMatchingRequestWhateverItsStatus) {
    const AppState state = AppState::memory_only("/nonexistent");
    const AppState clone = state;  // clones share every list

    const auto bare = state.register_pair_request(kOrigin, std::nullopt);
    EXPECT_EQ(clone.register_pair_request(kOrigin, "  ").request_id, bare.request_id);
    const auto with = state.register_pair_request(kOrigin, "abc");
    EXPECT_NE(with.request_id, bare.request_id);
    EXPECT_EQ(state.register_pair_request(kOrigin, " abc\t").request_id, with.request_id);
    EXPECT_NE(state.register_pair_request("http://localhost:5177", "abc").request_id,
              with.request_id);
    // Five calls leave three entries: no session, "abc", and "abc" under the other origin.
    EXPECT_EQ(state.pending_pairings->value.size(), 3u);

    {
        std::lock_guard lock(state.pending_pairings->mutex);
        // Entries stand in order of registration, so index 1 is the "abc" request. The reference
        // is valid as long as the list does not grow, hence its use within this block alone.
        auto& stored = state.pending_pairings->value[1];
        stored.status = PairingRequestStatus::Paired;
        stored.token = "tok";
    }
    const auto again = state.register_pair_request(kOrigin, "abc");
    EXPECT_EQ(again.request_id, with.request_id);
    EXPECT_EQ(again.status, PairingRequestStatus::Paired);
    EXPECT_EQ(again.token, std::optional<std::string>("tok"));

    // Looked up through the copy, which must see the token set through the original.
    const auto found = clone.find_pair_request(with.request_id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->token, std::optional<std::string>("tok"));
    EXPECT_EQ(state.find_pair_request(new_uuid_v4()), std::nullopt);
}
