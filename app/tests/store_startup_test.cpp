// The store a start ends up with and what it tells the user, and the recordings it takes back
// into the inbox: real SQLite files and real recording files in a temporary directory.

#include "store_startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "recording/adoption.h"
#include "shell_fixture.h"
#include "temp_dir.h"
#include "wave_header.h"

namespace {

namespace fs = std::filesystem;

// Gives the bytes of the file unchanged, or an empty string when it cannot be opened, so a caller
// that needs the file to exist has to check that apart.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line runs. The folder must already exist, since the stream does not create it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// A capture file holding `frames` frames of a 48 kHz stereo recording whose header still
/// declares `declared` bytes of samples (a writer that never finalised it).
std::string wave_file(std::size_t frames, std::uint64_t declared) {
    // The header is built from the declared size alone, while the number of samples follows from
    // frames, so the two can disagree on purpose. With 48000 frames and 0 declared, the file holds
    // 192000 bytes of samples after a header that claims none.
    const WaveHeader header =
        make_wave_header(declared, kWaveSampleRate, kWaveChannelCount, kWaveBitsPerSample);
    std::string bytes(header.begin(), header.end());
    bytes.append(frames * kWaveBytesPerFrame, '\x11');
    return bytes;
}

// The surroundings of one or more starts of the helper. env points both the data folder and the
// temporary folder into dir, so the usual store and the one used in its place stay inside the
// test's directory. Calling start again on the same value stands for a second launch that finds
// the files of the first.
struct Startup {
    TempDir dir;
    StorePathEnv env() const {
        StorePathEnv values;
        values.data_dir = (dir / "data").string();
        values.temp.tmpdir = (dir / "tmp").string();
        values.temp.uid = ::geteuid();
        return values;
    }
    fs::path database() const { return dir / "data" / "helper.db"; }
    fs::path recordings() const { return dir / "data" / "recordings"; }

    /// A start's state, notices and its lines on stderr.
    std::pair<StartupState, std::string> start() const {
        // Only the temporary folder is made here. The data folder is left for the code under test
        // to create, or for a test to block with a file of that name.
        fs::create_directories(dir / "tmp");
        // Captured output is taken as soon as the state is open. What is printed after that, for
        // example by work that continues later, is not part of the returned text.
        testing::internal::CaptureStderr();
        StartupState state = open_startup_state(env(), std::nullopt);
        return {std::move(state), testing::internal::GetCapturedStderr()};
    }
};

/// Makes a file one that not even root may write (immutable), for the life of this value; false
/// when the file system or the user cannot.
class Immutable {
  public:
    explicit Immutable(const fs::path& path) : path_(path) { ok_ = set(true); }
    // The flag must be cleared before the temporary directory is removed, because an immutable
    // file cannot be deleted. An instance therefore has to be declared after the directory it
    // works in, so that it is destroyed first.
    ~Immutable() {
        if (ok_) set(false);
    }
    bool ok() const { return ok_; }

  private:
    bool set(bool on) {
        // Opening for reading is enough to change the flags, and it works for folders too. It also
        // still works once the flag is set, when opening for writing would fail.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        // The current flags are read first and a single bit is changed, so the other attributes of
        // the file survive. If reading them fails, nothing is written.
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    fs::path path_;
    bool ok_ = false;
};

TEST(StoreStartup, AStoreThatOpensIsUsedWithoutAWord) {
    Startup startup;
    auto [started, err] = startup.start();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(started.notices.empty());
    ASSERT_TRUE(started.state.store);
    EXPECT_EQ(started.state.store->path, startup.database());
}

TEST(StoreStartup, ADamagedDatabaseIsSetAsideWithItsLogAndReplaced) {
    Startup startup;
    {
        auto store = HelperStore::open_at(startup.database());
        ASSERT_TRUE(store);
        const std::vector<PairingToken> trusted{{"t", "http://localhost:5177", std::nullopt}};
        ASSERT_TRUE(store->save_trusted_sessions(trusted));
    }
    std::string bytes = read_file(startup.database());
    // An SQLite file starts with a fixed signature inside its first page, so zeroing 4096 bytes
    // makes it unrecognizable. The rest of the file is kept, which makes the copy put aside easy
    // to tell from a new database.
    std::fill(bytes.begin(), bytes.begin() + 4096, '\0');
    write_file(startup.database(), bytes);
    // Stand-alone texts take the place of the log and the index, so the test can tell whether they
    // were moved along with the database or left to be applied to the new one.
    write_file(startup.database().native() + "-wal", "log");
    write_file(startup.database().native() + "-shm", "index");

    auto [started, err] = startup.start();
    ASSERT_TRUE(started.state.store);
    EXPECT_EQ(started.state.store->path, startup.database());
    // The session saved above was in the damaged file, so the new store starts without it.
    EXPECT_TRUE(started.state.trusted_sessions->value.empty());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(startup.dir / "data")) {
        if (entry.path().filename().string().starts_with("helper.db.damaged-"))
            aside.push_back(entry.path());
    }
    // Sorting gives a fixed order: the database comes first because its name is the beginning of
    // the other two, then the name with -shm, then the one with -wal.
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside.size(), 3u);
    // Compared inside EXPECT_TRUE, so a failure prints the message and not the binary content of
    // two databases.
    EXPECT_TRUE(read_file(aside[0]) == bytes) << "the damaged file as it was";
    // The index is SQLite's to rebuild; the log is kept as it was.
    EXPECT_EQ(aside[1].native(), aside[0].native() + "-shm");
    EXPECT_EQ(aside[2].native(), aside[0].native() + "-wal");
    EXPECT_EQ(read_file(aside[2]), "log");
    EXPECT_EQ(err,
              "helper store is damaged (sqlite error: file is not a database): kept aside as " +
                  aside[0].string() + " and replaced; pairings must be approved again\n");
    ASSERT_EQ(started.notices.size(), 1u);
    EXPECT_EQ(started.notices[0],
              (StartupNotice{"Base de datos del helper danada",
                             "La guarde aparte como " + aside[0].filename().string() +
                                 " y empece una nueva. Las conexiones con Nuvelta deben aprobarse "
                                 "de nuevo; las grabaciones guardadas vuelven al inbox local."}));
}

TEST(StoreStartup, SettingAsideNeverReplacesAnEarlierDamagedCopy) {
    TempDir dir;
    const fs::path db = dir / "helper.db";
    const std::time_t now = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
    write_file(db, "first");
    auto first = set_aside_damaged_store(db, now);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->filename(), "helper.db.damaged-20270115T080000Z");
    write_file(db, "second");
    // The same time gives the same base name, which the first copy already has, so the second one
    // receives the suffix -2. Both contents are checked afterwards to show that neither replaced
    // the other.
    auto second = set_aside_damaged_store(db, now);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->filename(), "helper.db.damaged-20270115T080000Z-2");
    EXPECT_EQ(read_file(*first), "first");
    EXPECT_EQ(read_file(*second), "second");
    // The file was moved and not copied, which leaves the path free for a new database.
    EXPECT_FALSE(fs::exists(db));
}

void expect_told_unwritable(const StartupState& started, const std::string& err);

TEST(StoreStartup, AStoreThatCannotBeWrittenIsToldOnceAndStillRead) {
    // The database file read-only, or the folder that holds it (which then takes no log).
    for (const bool whole_folder : {false, true}) {
        SCOPED_TRACE(whole_folder ? "read-only folder" : "read-only file");
        Startup startup;
        {
            auto store = HelperStore::open_at(startup.database());
            ASSERT_TRUE(store);
            const std::vector<PairingToken> trusted{{"t", "http://localhost:5177", std::nullopt}};
            ASSERT_TRUE(store->save_trusted_sessions(trusted));
        }
        const fs::path locked_path = whole_folder ? startup.dir / "data" : startup.database();
        // An immutable file refuses writes, and an immutable folder refuses new files, so SQLite
        // cannot create its log there. In both cases the data can still be read.
        Immutable locked(locked_path);
        if (!locked.ok()) {
            // Without the immutable flag, only a user other than root is kept from writing.
            if (::geteuid() == 0) GTEST_SKIP() << "cannot make the store read-only for root";
            // The fallback where the flag is not available: taking away the owner's write
            // permission. Root ignores permission bits, which is why that user is skipped above.
            fs::permissions(locked_path, fs::perms::owner_write, fs::perm_options::remove);
        }
        auto [started, err] = startup.start();
        ASSERT_TRUE(started.state.store);
        EXPECT_EQ(started.state.store->path, startup.database());
        // The session saved before the lock is loaded, so a store that cannot be written is still
        // used for reading and not replaced by a temporary one.
        EXPECT_EQ(started.state.trusted_sessions->value.size(), 1u);
        expect_told_unwritable(started, err);
        // Write permission is given back so that the temporary directory can be removed. When the
        // flag was used instead, the destructor of locked does this.
        if (!locked.ok())
            fs::permissions(locked_path, fs::perms::owner_write, fs::perm_options::add);
    }
}

void expect_told_unwritable(const StartupState& started, const std::string& err) {
    // The whole of stderr is compared, so a second line about the same trouble, for instance from
    // a later write, would fail the test.
    EXPECT_EQ(err,
              "helper store cannot be written: sqlite error: attempt to write a readonly "
              "database\n");
    ASSERT_EQ(started.notices.size(), 1u);
    EXPECT_EQ(started.notices[0].title, "No puedo guardar cambios del helper");
    EXPECT_EQ(started.notices[0].body,
              "La base de datos del helper no admite escritura: las conexiones que apruebes y el "
              "inbox no se guardaran. Las grabaciones quedan en la carpeta del helper y vuelven "
              "al inbox local cuando se pueda escribir de nuevo.");
}

TEST(StoreStartup, ADataDirectoryThatCannotBeUsedSaysRecordingsAreNotKept) {
    Startup startup;
    // Creating a folder fails when a regular file has its name, even for root, so this case needs
    // no change of permissions.
    write_file(startup.dir / "data", "a file where the folder should be");
    auto [started, err] = startup.start();
    EXPECT_EQ(err, "failed to initialize helper store: io error: File exists (os error 17)\n");
    ASSERT_TRUE(started.state.store);
    // The store opened instead lies under the temporary folder from env. The start still has a
    // working store, but the single notice has to say that its recordings will not last.
    EXPECT_EQ(started.state.store->path, startup.dir / "tmp/NuveltaHelperMacOS/helper.db");
    ASSERT_EQ(started.notices.size(), 1u);
    EXPECT_EQ(started.notices[0],
              (StartupNotice{"Las grabaciones no se conservaran",
                             "No pude usar la carpeta de datos del helper (" +
                                 (startup.dir / "data").string() +
                                 "). Las grabaciones que hagas ahora no se conservan despues de "
                                 "esta sesion."}));
}

TEST(RecordingAdoption, FilesNoEntryNamesComeBackAndFilesWithoutAudioGo) {
    // Left files named as the helper names them: their names are their ids.
    const std::string kLeft = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
    const std::string kBare = "9e8d7c6b-5a49-4382-b716-05f4e3d2c1b0";
    Startup startup;
    // Opening the store first also creates the folders, which the write_file calls into the
    // recordings folder depend on.
    auto store = HelperStore::open_at(startup.database());
    ASSERT_TRUE(store);
    const fs::path dir = startup.recordings();
    // Stored before: its file and a stale record of it.
    StoredRecording stored{"stored",
                           RecordingState::Known::PendingClaim,
                           "Kept",
                           (dir / "stored.wav").string(),
                           "5",
                           1,
                           44 + 48000 * 4,
                           false,
                           "audio/wav"};
    write_file(dir / "stored.wav", wave_file(48000, 48000 * 4));
    write_file(dir / "stored.json", R"({"id":"stored","title":"Kept"})");
    ASSERT_TRUE(store->save_pending_recordings(std::span(&stored, 1)));
    // Left by a killed helper: 2.5 s of samples, a header that still says 0.5 s, its record.
    write_file(dir / (kLeft + ".wav"), wave_file(120000, 24000 * 4));
    const RecordingRecord left{kLeft, "Standup", "web", "1700000000000"};
    keep_recording_record(dir / (kLeft + ".wav"), left);
    // The record lies beside the recording under the same name with the extension .json, and only
    // its owner may read or write it.
    EXPECT_EQ(fs::status(dir / (kLeft + ".json")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // Left without a record; a header alone with its record; a record whose file is gone.
    write_file(dir / (kBare + ".wav"), wave_file(48000 * 3, 0));
    write_file(dir / "empty.wav", wave_file(0, 0));
    write_file(dir / "empty.json", R"({"id":"empty","title":"Nada"})");
    write_file(dir / "gone.json", R"({"id":"gone"})");

    auto [started, err] = startup.start();
    EXPECT_NE(err.find("recording left behind is back in the inbox: " + kLeft + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("removed a recording left behind without audio: " +
                       (dir / "empty.wav").string() + "\n"),
              std::string::npos)
        << err;
    // Recordings that come back are mentioned on stderr but do not produce a notice for the user.
    EXPECT_TRUE(started.notices.empty());

    // Read through the store opened before the start, so the entries must have reached the
    // database and not just the inbox in memory. The three are the stored one, the one with a
    // record and the one without.
    const auto loaded = store->load_pending_recordings();
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->size(), 3u);
    std::map<std::string, StoredRecording> by_id;
    for (const auto& recording : *loaded) by_id[recording.id] = recording;
    EXPECT_EQ(by_id["stored"].title, "Kept");

    const StoredRecording& back = by_id[kLeft];
    EXPECT_EQ(back.state.text(), "pending_claim");
    EXPECT_EQ(back.title, "Standup");
    EXPECT_EQ(back.created_at, "1700000000000");
    EXPECT_EQ(back.audio_path, (dir / (kLeft + ".wav")).string());
    EXPECT_EQ(back.duration_seconds, 3u);  // 2.5 s, halves rounded up
    // Taken from the real length of the file: 480000 bytes of samples and the header, although the
    // header declared only 96000.
    EXPECT_EQ(back.size_bytes, 44u + 120000u * 4u);
    EXPECT_EQ(back.audio_mime_type(), "audio/wav");
    // The header on disk has to be corrected as well, because a player trusts its sizes and would
    // stop after the 0.5 s it declared.
    const std::string repaired = read_file(dir / (kLeft + ".wav"));
    WaveHeader header;
    std::copy_n(repaired.begin(), header.size(), header.begin());
    EXPECT_EQ(read_wave_header(header)->sizes, WaveSizes::for_data(120000u * 4u));

    const StoredRecording& bare = by_id[kBare];
    EXPECT_EQ(bare.title, "Reunion sin titulo");
    EXPECT_EQ(bare.duration_seconds, 3u);
    EXPECT_FALSE(bare.created_at.empty());

    EXPECT_FALSE(fs::exists(dir / "empty.wav"));
    // The records are gone in all four cases: for the known entry, for the adopted one whose
    // details are now in the database, for the one without audio and for the one without a file.
    for (const std::string& record : {std::string("stored.json"), kLeft + ".json",
                                      std::string("empty.json"), std::string("gone.json")})
        EXPECT_FALSE(fs::exists(dir / record)) << record;

    // A second start finds nothing more to take.
    auto [again, again_err] = startup.start();
    // Silence shows that adoption leaves nothing to repeat: the files now have entries, so the
    // inbox again holds three and not five.
    EXPECT_EQ(again_err, "");
    EXPECT_EQ(again.state.inbox->size(), 3u);
}

}  // namespace

TEST(RecordingAdoption, AHeldFileIsLeftAsItIsAndTakenOnceItsHolderLetsGo) {
    // The lock the capture program holds: one open file's, so a second open here is refused it
    // as another process's would be.
    for (const bool header_only : {false, true}) {
        // Both kinds of file declare 0 bytes. While the lock is held, a file with a header alone
        // may belong to a recording that has just begun, so it must not be removed as empty.
        SCOPED_TRACE(header_only ? "header only" : "with samples");
        Startup startup;
        ASSERT_TRUE(HelperStore::open_at(startup.database()));
        const fs::path file = startup.recordings() / "3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d.wav";
        const std::string bytes = wave_file(header_only ? 0 : 48000, 0);
        write_file(file, bytes);
        const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        // The lock belongs to this open file and lasts until the descriptor is closed. A
        // descriptor opened for reading is enough to take it exclusively.
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);

        auto [started, err] = startup.start();
        EXPECT_EQ(err, "");
        EXPECT_EQ(started.state.inbox->size(), 0u);
        // The held file is handed back in the result, and this list is what a later call of
        // adopt_what_was_left works from.
        ASSERT_EQ(started.left.held, std::vector{file});
        EXPECT_EQ(read_file(file), bytes);
        const Adoption still = adopt_what_was_left(*started.state.store, *started.state.inbox,
                                                   *started.state.recorder, started.left);
        ASSERT_EQ(still.held, std::vector{file}) << "while it is held";
        EXPECT_EQ(read_file(file), bytes);

        ::close(holder);
        // Closing the descriptor has released the lock, so the next attempt, given the list from
        // the one before, can settle the file.
        testing::internal::CaptureStderr();
        const Adoption done = adopt_what_was_left(*started.state.store, *started.state.inbox,
                                                  *started.state.recorder, still);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(done.held.empty());
        EXPECT_TRUE(done.unsaved.empty());
        // The same call ends in two ways: the file with samples stays and gets an entry, and the
        // file with a header alone is deleted without one.
        EXPECT_EQ(fs::exists(file), !header_only) << said;
        EXPECT_EQ(started.state.inbox->size(), header_only ? 0u : 1u);
        // A separate store object reads the database file again, so the entry is shown to be saved
        // and not merely held in the inbox.
        const auto stored = HelperStore(startup.database()).load_pending_recordings();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), header_only ? 0u : 1u);
    }
}

TEST(StoreStartup, ADatabaseAnotherConnectionHoldsLockedIsLoadedOnceItLetsGo) {
    Startup startup;
    {
        auto store = HelperStore::open_at(startup.database());
        ASSERT_TRUE(store);
        const PairingToken paired{"token", "http://localhost:5177", std::nullopt};
        ASSERT_TRUE(store->save_trusted_sessions(std::vector{paired}));
    }
    const fs::path left = startup.recordings() / "1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b.wav";
    write_file(left, wave_file(48000, 48000 * 4));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(startup.database().c_str(), &holder), SQLITE_OK);
    // In exclusive locking mode SQLite keeps its file locks after the transaction has ended. The
    // empty transaction takes them, and they stay until this connection is closed or leaves that
    // mode.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    auto [started, err] = startup.start();
    EXPECT_EQ(err, "") << "neither failed nor unwritable";
    EXPECT_TRUE(started.notices.empty());
    ASSERT_NE(started.state.store, nullptr);
    // A locked database is neither damaged nor unusable, so the start keeps the real path and does
    // not turn to the temporary folder.
    EXPECT_EQ(started.state.store->path, startup.database());
    EXPECT_FALSE(started.state.load->loaded());
    // The sessions in memory are still empty at this point. Saving them would wipe the stored
    // pairing, so the call fails with a busy error until the rows have been loaded.
    auto saved = started.state.persist_sessions();
    ASSERT_FALSE(saved) << "nothing is written over rows not loaded yet";
    EXPECT_TRUE(saved.error().busy());
    EXPECT_EQ(read_file(left), wave_file(48000, 48000 * 4));

    // Started while the lock is still held, so loading has to cope with a busy database before it
    // succeeds. Closing the connection on the next line is what lets it through.
    load_store_later(started.state, startup.env());
    sqlite3_close(holder);
    ASSERT_TRUE(wait_until([&] { return started.state.load->loaded(); }));
    EXPECT_EQ(started.state.trusted_sessions->value.size(), 1u);
    // Waited for separately, since taking back the left recording comes on top of loading the
    // rows, and a loaded store alone does not show that it has happened.
    ASSERT_TRUE(wait_until([&] { return started.state.inbox->size() == 1; }));
    // The inbox in memory and the database are two places, so the saved row is waited for as well.
    // A read that fails meanwhile counts as not yet and is tried again.
    ASSERT_TRUE(wait_until([&] {
        auto stored = HelperStore(startup.database()).load_pending_recordings();
        return stored && stored->size() == 1;
    }));
}
