/*
 * Checks which path the recordings store is given, how its SQLite file is opened and closed off to
 * other users, and what its loads and saves do with good rows, bad rows and locks. Tests that need
 * a file work under a temporary folder and go through HelperStore, while a second, plain SQLite
 * connection plants rows, reads the schema or holds a lock beside it. Failures are compared by
 * their whole text, so rewording an error in the store breaks tests here. Saves replace a table's
 * whole content, and several tests rest on that.
 */
#include "inbox/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "other_user.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace {

/// A raw connection of the test's own, to set up rows and to hold locks.
class RawDb {
  public:
    // SQLite makes a file that does not exist yet but not its folder, so the parent must be there
    // first. A constructor cannot use the ASSERT macros, hence ADD_FAILURE.
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    // Closing rolls back a transaction still open, which is how the read transactions of the
    // permission tests end.
    ~RawDb() { sqlite3_close(db_); }
    // Runs one or more statements separated by semicolons and drops any rows they return. An error
    // stops the run at that statement and fails the test without ending it.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "");
        }
        // SQLite allocates the message, so its own free must release it; a null pointer is
        // accepted when there was no error.
        sqlite3_free(error);
    }
    // Collects the first column of each row in the order the query gives. If the SQL does not
    // compile, the statement stays null, stepping it returns no row, and the empty list then fails
    // the caller's comparison.
    std::vector<std::string> column_texts(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
        sqlite3_finalize(stmt);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// The values are matched to the fields by position, so reordering StoredRecording's fields changes
// what this builds. The id goes into the title and path too, which keeps rows distinct; created_at
// is text, and tests choose it to steer the load order.
StoredRecording recording(std::string id, std::string created_at, std::string mime = "audio/wav") {
    return StoredRecording{id,
                           RecordingState::Known::PendingClaim,
                           "Title " + id,
                           "/rec/" + id + ".wav",
                           created_at,
                           12,
                           3400,
                           false,
                           std::move(mime)};
}

// Keeps the order of the list, so one comparison checks both which rows came back and how they
// were sorted.
std::vector<std::string> ids(const std::vector<StoredRecording>& recordings) {
    std::vector<std::string> out;
    for (const auto& r : recordings) out.push_back(r.id);
    return out;
}

using Modes = std::vector<std::pair<std::filesystem::path, std::string>>;

/// The data folder, its recordings folder, the database and its side files: the owner's alone.
Modes private_store_files(const std::filesystem::path& data) {
    // The last two files exist only while some connection is open, so callers hold a RawDb in a
    // read transaction before checking these.
    return {{data, "0700"},
            {data / "recordings", "0700"},
            {data / "helper.db", "0600"},
            {data / "helper.db-wal", "0600"},
            {data / "helper.db-shm", "0600"}};
}

// Uses EXPECT, so one run reports each path whose mode is wrong.
void expect_modes(const Modes& expected) {
    for (const auto& [path, mode] : expected) EXPECT_EQ(permission_bits(path), mode) << path;
}

class StoreTest : public ::testing::Test {
  protected:
    // Opens the store in a folder that does not exist beforehand, so open_at has to create it. The
    // function returns a value and therefore cannot use ASSERT_TRUE.
    HelperStore open() {
        auto store = HelperStore::open_at(dir / "data" / "helper.db");
        EXPECT_TRUE(store) << store.error().text();
        return *store;
    }
    // GoogleTest builds a new fixture for each test, so no test sees another's files.
    TempDir dir;
};

}  // namespace

struct PathCase {
    StorePathEnv env;
    std::string expected;
};

// The data dir beats the home, and the home beats the temporary directory. A data dir whose last
// name has a dot after its first character is the database file itself, even with a trailing
// slash: "/data/v1.d/" and "/data/a." stay as they are. Otherwise helper.db is added, as for
// "/data/dir"; the leading dot of ".hidden" does not count.
TEST(StorePath, FollowsDataDirThenHomeThenTemporaryDirectory) {
    // The base is /var/t when the first field is set and /run/user/1000 when only the second is;
    // with neither, the third number goes into the name /tmp/nuvelta-1000.
    const TemporaryDirectoryEnv tmpdir{"/var/t", std::nullopt, 1000};
    const TemporaryDirectoryEnv none{std::nullopt, std::nullopt, 1000};
    const PathCase cases[] = {
        {{"/data/store.sqlite", "/home/u", tmpdir}, "/data/store.sqlite"},
        {{"/data/dir", std::nullopt, none}, "/data/dir/helper.db"},
        {{"/data/dir/", std::nullopt, none}, "/data/dir/helper.db"},
        {{"/data/.hidden", std::nullopt, none}, "/data/.hidden/helper.db"},
        {{"/data/v1.d/", std::nullopt, none}, "/data/v1.d/"},
        {{"/data/a.", std::nullopt, none}, "/data/a."},
        {{"", "/home/u", none}, "helper.db"},
        {{std::nullopt, "/home/u", tmpdir}, "/home/u/.local/share/NuveltaHelperMacOS/helper.db"},
        {{std::nullopt, std::nullopt, tmpdir}, "/var/t/NuveltaHelperMacOS/helper.db"},
        {{std::nullopt, std::nullopt, {std::nullopt, "/run/user/1000", 1000}},
         "/run/user/1000/NuveltaHelperMacOS/helper.db"},
        {{std::nullopt, std::nullopt, none}, "/tmp/nuvelta-1000/NuveltaHelperMacOS/helper.db"},
    };
    for (const auto& c : cases) {
        // The inputs are printed on failure because the cases have no names.
        EXPECT_EQ(store_path_for(c.env).string(), c.expected)
            << c.env.data_dir.value_or("<unset>") << " " << c.env.home.value_or("<unset>");
    }
}

struct DataHomeCase {
    const char* name;
    std::optional<std::string> data_dir;   // NUVELTA_HELPER_MACOS_DATA_DIR
    bool home;                             // HOME is the test's folder
    std::optional<std::string> data_home;  // XDG_DATA_HOME; "@" stands for the test's folder
    // Takes the words "store", "recordings", "folder" or "file", which the loop turns into files
    // and folders, or nothing at all.
    const char* earlier;   // what lies at ~/Library/Application Support/NuveltaHelperMacOS
    std::string expected;  // under the test's folder ("@"), or as it stands
};

// The store lives in the XDG data home, else in ~/.local/share; a store left by an earlier build
// in ~/Library/Application Support stays in use where it is, whatever its folder holds.
TEST(StorePath, TakesTheXdgDataHomeAndKeepsAnEarlierStoreWhereItIs) {
    const TemporaryDirectoryEnv tmpdir{"/var/t", std::nullopt, 1000};
    // Also the answer for the relative data home "data", which is ignored rather than resolved
    // against the working directory.
    const std::string share = "@/home/.local/share/NuveltaHelperMacOS/helper.db";
    // An existing folder is enough for this answer, even an empty one, and it beats the XDG data
    // home. A plain file of that name does not count, and an explicit data dir still comes first.
    const std::string earlier = "@/home/Library/Application Support/NuveltaHelperMacOS/helper.db";
    const DataHomeCase cases[] = {
        {"NoDataHome", std::nullopt, true, std::nullopt, "", share},
        {"DataHome", std::nullopt, true, "@/data", "", "@/data/NuveltaHelperMacOS/helper.db"},
        {"DataHomeWithSlash", std::nullopt, true, "@/data/", "",
         "@/data/NuveltaHelperMacOS/helper.db"},
        {"EmptyDataHome", std::nullopt, true, "", "", share},
        {"RelativeDataHome", std::nullopt, true, "data", "", share},
        {"DataHomeWithoutHome", std::nullopt, false, "@/data", "",
         "@/data/NuveltaHelperMacOS/helper.db"},
        {"NeitherHomeNorDataHome", std::nullopt, false, std::nullopt, "",
         "/var/t/NuveltaHelperMacOS/helper.db"},
        {"EarlierStore", std::nullopt, true, std::nullopt, "store", earlier},
        {"EarlierStoreAndDataHome", std::nullopt, true, "@/data", "store", earlier},
        {"EarlierRecordingsOnly", std::nullopt, true, "@/data", "recordings", earlier},
        {"EarlierEmptyFolder", std::nullopt, true, std::nullopt, "folder", earlier},
        {"EarlierNameIsAFile", std::nullopt, true, std::nullopt, "file", share},
        {"DataDirOverEarlierStore", "@/dir", true, "@/data", "store", "@/dir/helper.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that an earlier store planted for one cannot decide the
        // next.
        TempDir dir;
        // Replaces a leading "@" with the case's folder, so "@/data/" keeps its trailing slash.
        // Text without it, such as "data" or "/var/t/...", passes through untouched.
        const auto at = [&](const std::string& text) {
            return text.starts_with("@") ? dir.path().string() + text.substr(1) : text;
        };
        const std::filesystem::path old_folder =
            dir / "home/Library/Application Support/NuveltaHelperMacOS";
        // Held as a std::string so that == compares the text and not two pointers.
        const std::string what = c.earlier;
        if (what == "store" || what == "recordings" || what == "folder") {
            std::filesystem::create_directories(old_folder);
        }
        // The temporary stream closes at the end of the statement, so an empty helper.db is on
        // disk before the path is looked up.
        if (what == "store") std::ofstream(old_folder / "helper.db") << "";
        if (what == "recordings") {
            std::filesystem::create_directories(old_folder / "recordings");
            std::ofstream(old_folder / "recordings" / "old.wav") << "";
        }
        // Only the parent is made here, because the name itself must be taken by a regular file.
        if (what == "file") {
            std::filesystem::create_directories(old_folder.parent_path());
            std::ofstream(old_folder) << "";
        }
        // The temporary directory is set in each case, so the /var/t answer shows that neither
        // home nor data home was usable.
        StorePathEnv env{c.data_dir ? std::optional(at(*c.data_dir)) : std::nullopt,
                         c.home ? std::optional((dir / "home").string()) : std::nullopt, tmpdir};
        env.data_home = c.data_home ? std::optional(at(*c.data_home)) : std::nullopt;
        EXPECT_EQ(store_path_for(env).string(), at(c.expected));
        // Nothing is moved or made by looking.
        EXPECT_EQ(std::filesystem::exists(old_folder), !what.empty());
        // These are the folders a new store would go into; choosing a path must leave their
        // creation to opening.
        EXPECT_FALSE(std::filesystem::exists(dir / "home/.local"));
        EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    }
}

// open_for picks the path and then creates the folders and the database there. HOME is set as
// well, and its folder must not appear, which shows that nothing was written below it.
TEST_F(StoreTest, TheDefaultStoreOpensInTheXdgDataHome) {
    const StorePathEnv env{std::nullopt, (dir / "home").string(), {}, (dir / "share").string()};
    auto store = HelperStore::open_for(env);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->path, dir / "share/NuveltaHelperMacOS/helper.db");
    EXPECT_TRUE(std::filesystem::is_regular_file(store->path));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "share/NuveltaHelperMacOS/recordings"));
    EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

// A bare file name has an empty parent, meaning the working directory, while the root and an empty
// path have none. std::filesystem differs for the root: its parent_path of "/" is "/" again.
TEST(StorePath, ParentDirectory) {
    EXPECT_EQ(parent_directory("/data/store.sqlite"), std::filesystem::path("/data"));
    EXPECT_EQ(parent_directory("helper.db"), std::filesystem::path(""));
    EXPECT_EQ(parent_directory("/a"), std::filesystem::path("/"));
    EXPECT_EQ(parent_directory("/"), std::nullopt);
    EXPECT_EQ(parent_directory(""), std::nullopt);
}

// SQLite keeps the text of each CREATE TABLE in sqlite_master, so the line breaks and indentation
// below are part of the comparison. Changing only the layout of the schema's SQL fails this test.
// The path has two levels of folders that do not exist yet.
TEST_F(StoreTest, OpeningCreatesDirectoriesAndTheSchemaAsWritten) {
    const auto path = dir / "a" / "b" / "store.sqlite";
    auto store = HelperStore::open_at(path);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "recordings"));

    RawDb raw(path);
    // WAL mode is recorded in the database file, so this separate connection sees what the store
    // set.
    EXPECT_EQ(raw.column_texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    const std::vector<std::string> expected = {
        "CREATE TABLE pending_recordings (\n"
        "               id TEXT PRIMARY KEY NOT NULL,\n"
        "               state TEXT NOT NULL,\n"
        "               title TEXT NOT NULL,\n"
        "               audio_path TEXT NOT NULL,\n"
        "               created_at TEXT NOT NULL,\n"
        "               duration_seconds INTEGER NOT NULL DEFAULT 0,\n"
        "               size_bytes INTEGER NOT NULL DEFAULT 0,\n"
        "               claimed INTEGER NOT NULL DEFAULT 0,\n"
        "               audio_mime_type TEXT NOT NULL DEFAULT ''\n"
        "             )",
        "CREATE TABLE trusted_sessions (\n"
        "               token TEXT PRIMARY KEY NOT NULL,\n"
        "               origin TEXT NOT NULL,\n"
        "               session_id TEXT\n"
        "             )",
    };
    EXPECT_EQ(raw.column_texts("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              expected);
    // SQLite makes one such index for each TEXT primary key; the list also shows that the schema
    // adds no others.
    EXPECT_EQ(raw.column_texts("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"sqlite_autoindex_pending_recordings_1",
                                        "sqlite_autoindex_trusted_sessions_1"}));
}

// Opening runs the schema step again on a file that already has its tables, and this must leave
// their rows in place.
TEST_F(StoreTest, SecondStartKeepsEveryRow) {
    HelperStore store = open();
    const std::vector<StoredRecording> recordings = {recording("a", "1"), recording("b", "2")};
    const std::vector<PairingToken> sessions = {{"t1", "https://o", "s"}};
    ASSERT_TRUE(store.save_pending_recordings(recordings));
    ASSERT_TRUE(store.save_trusted_sessions(sessions));

    auto again = HelperStore::open_at(store.path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(ids(again->load_pending_recordings().value()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(again->load_trusted_sessions().value().size(), 1u);
}

TEST_F(StoreTest, OpenFailuresCarryTheirTexts) {
    std::ofstream(dir / "file") << "x";
    // The folder "sub" would have to be made below a regular file, so creating directories fails
    // before SQLite is reached, and the error is an io error with the system's number.
    auto under_file = HelperStore::open_at(dir / "file" / "sub" / "helper.db");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().text(), "io error: Not a directory (os error 20)");

    const auto unopenable = dir / "file" / "helper.db";
    // Calling connect directly skips the creation of folders, so this time SQLite itself reports
    // the failure and the text ends with the path.
    auto connection = HelperStore(unopenable).connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text(),
              "sqlite error: unable to open database file: " + unopenable.string());

    const auto not_sqlite = dir / "junk" / "helper.db";
    std::filesystem::create_directories(not_sqlite.parent_path());
    // The content must not be empty, since SQLite takes an empty file for a new database. It looks
    // at the header when it first reads the file, not when it opens it.
    std::ofstream(not_sqlite) << std::string(4096, 'j');
    auto junk = HelperStore::open_at(not_sqlite);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().text(), "sqlite error: file is not a database");
}

// A path that starts with "file:" is read as a URI, so the part after "?" is an option and not
// part of the file name. Read as a plain name, it would not produce uri.db.
TEST_F(StoreTest, FilePathsAreUris) {
    const auto target = dir / "uri.db";
    HelperStore store("file:" + target.string() + "?cache=private");
    ASSERT_TRUE(store.connect());
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(StoreTest, TheDatabaseItsSideFilesAndTheRecordingsAreTheOwnersAloneWhateverTheUmask) {
    // Under this umask ordinary creation gives 0755 for folders and 0644 for files, so the 0700
    // and 0600 expected below must come from the store.
    const ScopedUmask umask(022);
    const auto data = make_shared_directory(dir.path(), "shared") / "data";
    HelperStore store = HelperStore::open_at(data / "helper.db").value();
    // While a connection is open the write-ahead log and its index sit beside the database.
    RawDb reader(store.path);
    // BEGIN alone takes no lock; the SELECT starts the read transaction, which stays open because
    // nothing commits it.
    reader.exec("BEGIN; SELECT * FROM trusted_sessions;");
    // The save puts content in the log. When the store's connection closes, the log stays, because
    // only the last connection to close removes it.
    ASSERT_TRUE(store.save_trusted_sessions(std::vector<PairingToken>{{"t", "https://o", {}}}));

    expect_modes(private_store_files(data));
    // GTEST_SKIP returns from the test, so the mode checks, which need no second user, have to
    // come before it.
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    EXPECT_FALSE(other_user_can_read(data / "helper.db"));
}

TEST_F(StoreTest, AtStartAnEarlierInstallLosesEveryPermissionOfOtherUsers) {
    // Nothing is masked, so files and folders made here start with every permission bit their
    // creator asks for.
    const ScopedUmask umask(0);
    const auto data = make_shared_directory(dir.path(), "shared") / "NuveltaHelperMacOS";
    std::filesystem::create_directories(data / "recordings");
    // An earlier run still reading keeps the write-ahead log and its index in place.
    RawDb earlier(data / "helper.db");
    // The table is written before BEGIN so that the log has content, and the open SELECT then
    // keeps both side files alive while their modes are changed.
    earlier.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); BEGIN; SELECT * FROM t;");
    // Only files that do not exist are written. Opening the live database or its log with an
    // ofstream would truncate it, so for those just the mode changes.
    const auto write_open = [](const std::filesystem::path& path, mode_t mode) {
        if (!std::filesystem::exists(path)) std::ofstream(path) << "x";
        ::chmod(path.c_str(), mode);
    };
    write_open(data / "helper.db", 0644);
    write_open(data / "helper.db-wal", 0666);
    write_open(data / "helper.db-shm", 0644);
    write_open(data / "recordings" / "a.wav", 0644);
    write_open(data / "recordings" / "b.wav", 0664);
    ::chmod((data / "recordings").c_str(), 0777);
    ::chmod(data.c_str(), 0755);
    // A link in the folder is not followed: what it names is not the program's.
    write_open(dir / "elsewhere.txt", 0644);
    // chmod follows links, so tightening each entry by name would turn the target's 0644 into
    // 0600; the check below wants 0644 still.
    std::filesystem::create_symlink(dir / "elsewhere.txt", data / "recordings" / "link.wav");

    // One ordinary open must tighten what is already there: both folders, the database, its side
    // files and the recordings.
    ASSERT_TRUE(HelperStore::open_at(data / "helper.db"));
    expect_modes(private_store_files(data));
    expect_modes({{data / "recordings" / "a.wav", "0600"},
                  {data / "recordings" / "b.wav", "0600"},
                  {dir / "elsewhere.txt", "0644"}});

    // A data folder named through the environment is the user's choice: it stays as it is.
    std::filesystem::create_directories(dir / "chosen");
    ::chmod((dir / "chosen").c_str(), 0755);
    // This folder existed before the open and keeps its 0755, while the database created inside it
    // is still 0600.
    ASSERT_TRUE(HelperStore::open_at(dir / "chosen" / "store.sqlite"));
    EXPECT_EQ(permission_bits(dir / "chosen"), "0755");
    EXPECT_EQ(permission_bits(dir / "chosen" / "store.sqlite"), "0600");

    // Folders opened up again do not expose the files.
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "recordings").c_str(), 0755);
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    EXPECT_FALSE(other_user_can_read(data / "helper.db"));
    EXPECT_FALSE(other_user_can_read(data / "recordings" / "a.wav"));
    // Without a file the other user can read, the two refusals above would also pass if that user
    // could reach nothing here at all.
    EXPECT_TRUE(other_user_can_read(dir / "elsewhere.txt")) << "the test can tell";
}

struct MimeCase {
    std::string stored;
    std::string path;
    std::string expected;
};

// The stored type wins once white space is trimmed, including the Unicode spaces U+00A0 and
// U+3000. If nothing is left, the end of the trimmed path decides without regard to case, and
// audio/wav is the fallback. The dot is part of the match: ".mp3" gives audio/mpeg but "mp3" gives
// audio/wav, and "a.mp3.part" does not count because only the end does.
TEST(StoredRecordingMime, StoredTypeTrimmedElseThePathsEnd) {
    const MimeCase cases[] = {
        {"  audio/ogg \t", "/x/a.wav", "audio/ogg"},
        {"\u00a0audio/x\u3000", "", "audio/x"},
        {"", "/x/Meeting.MP3", "audio/mpeg"},
        {" ", "/x/a.m4a", "audio/mp4"},
        {"", "/x/a.Mp4", "audio/mp4"},
        {"", "/x/a.ogg", "audio/ogg"},
        {"", " /x/a.oga\n", "audio/ogg"},
        {"", "/x/a.webm", "audio/webm"},
        {"", "/x/a.WAV", "audio/wav"},
        {"", "/x/a", "audio/wav"},
        {"", "mp3", "audio/wav"},
        {"", ".mp3", "audio/mpeg"},
        {"", "/x/a.mp3.part", "audio/wav"},
        {"", "  ", "audio/wav"},
    };
    for (const auto& c : cases) {
        StoredRecording r;
        r.stored_audio_mime_type = c.stored;
        r.audio_path = c.path;
        EXPECT_EQ(r.audio_mime_type(), c.expected) << "'" << c.stored << "' '" << c.path << "'";
    }
}

TEST_F(StoreTest, SavesRewriteTheWholeTableAndLoadInOrder) {
    HelperStore store = open();
    // Has no stored type, so the save must work one out from the ".MP3" path set next.
    StoredRecording derived = recording("c", "1700000000002", "");
    derived.audio_path = "/x/Meeting.MP3";
    derived.claimed = true;
    // The largest value a signed 64-bit SQLite integer holds, 9223372036854775807; one more is
    // refused, as the failed-save test shows.
    derived.duration_seconds = (1ull << 63) - 1;
    // Given as b, c, a and expected back as a, b, c: the earlier created_at comes first, and a and
    // b, which share one, come back in id order.
    const std::vector<StoredRecording> first = {recording("b", "1700000000001"), derived,
                                                recording("a", "1700000000001")};
    ASSERT_TRUE(store.save_pending_recordings(first));

    auto loaded = store.load_pending_recordings();
    ASSERT_TRUE(loaded) << loaded.error().text();
    // ASSERT, because the next line indexes the third element.
    ASSERT_EQ(ids(*loaded), (std::vector<std::string>{"a", "b", "c"}));
    const StoredRecording& c = (*loaded)[2];
    EXPECT_EQ(c.stored_audio_mime_type, "audio/mpeg");  // the effective type is what is stored
    EXPECT_TRUE(c.claimed);
    EXPECT_EQ(c.duration_seconds, (1ull << 63) - 1);
    EXPECT_EQ(c.size_bytes, 3400u);
    EXPECT_EQ(c.title, "Title c");
    EXPECT_EQ(c.state.text(), "pending_claim");
    EXPECT_EQ(c.created_at, "1700000000002");

    // The list leaves out c, so c must be gone afterwards: a save replaces the table and does not
    // merge into it.
    ASSERT_TRUE(store.save_pending_recordings(std::vector{first[0], first[2]}));
    EXPECT_EQ(ids(store.load_pending_recordings().value()), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(store.save_pending_recordings({}));
    EXPECT_TRUE(store.load_pending_recordings().value().empty());

    const std::vector<PairingToken> sessions = {
        {"t2", "https://b", std::nullopt}, {"t9", "https://a", "s1"}, {"t1", "https://b", ""}};
    ASSERT_TRUE(store.save_trusted_sessions(sessions));
    auto tokens = store.load_trusted_sessions();
    ASSERT_TRUE(tokens) << tokens.error().text();
    ASSERT_EQ(tokens->size(), 3u);
    EXPECT_EQ((*tokens)[0].token, "t9");
    EXPECT_EQ((*tokens)[0].session_id, std::optional<std::string>("s1"));
    EXPECT_EQ((*tokens)[1].token, "t1");
    EXPECT_EQ((*tokens)[1].session_id, std::optional<std::string>(""));
    EXPECT_EQ((*tokens)[2].token, "t2");
    EXPECT_EQ((*tokens)[2].session_id, std::nullopt);
}

struct LoadCase {
    // In the order of the table's columns, because the INSERT names none.
    std::string values;  // the row's nine values as SQL
    // Column indexes in these texts count from zero, so duration_seconds is 5.
    std::string expected_error;
};

// Rows the schema would turn away are written into a table without constraints or types, which
// the schema run leaves alone.
TEST_F(StoreTest, LoadConversionsAndTheirErrors) {
    const std::string good = "'id', 'pending_claim', 'T', '/p.wav', '1', 5, 6, 7, 'audio/wav'";
    // Types are matched strictly: the text '5' is not read as a number, nor 12 as a title. Bad
    // UTF-8 is reported by where it starts and how many bytes fit before it breaks. In 41 F0 9F 98
    // the four-byte character begins at index 1 and the text ends too soon, so it is incomplete;
    // with 41 after it, the same three bytes are invalid. C3 28 fails after one byte, and so does
    // ED A0 80, which would encode a surrogate.
    const LoadCase cases[] = {
        {"NULL, 'pending_claim', 'T', '/p.wav', '1', 5, 6, 0, ''",
         "sqlite error: Invalid column type Null at index: 0, name: id"},
        {"'id', 'pending_claim', 12, '/p.wav', '1', 5, 6, 0, ''",
         "sqlite error: Invalid column type Integer at index: 2, name: title"},
        {"'id', 'pending_claim', 'T', 1.5, '1', 5, 6, 0, ''",
         "sqlite error: Invalid column type Real at index: 3, name: audio_path"},
        {"'id', 'pending_claim', 'T', '/p.wav', X'31', 5, 6, 0, ''",
         "sqlite error: Invalid column type Blob at index: 4, name: created_at"},
        {"'id', 'pending_claim', 'T', '/p.wav', '1', '5', 6, 0, ''",
         "sqlite error: Invalid column type Text at index: 5, name: duration_seconds"},
        {"'id', 'pending_claim', 'T', '/p.wav', '1', -1, 6, 0, ''",
         "sqlite error: Integer -1 out of range at index 5"},
        {"'id', 'pending_claim', 'T', '/p.wav', '1', 5, -9223372036854775808, 0, ''",
         "sqlite error: Integer -9223372036854775808 out of range at index 6"},
        {"'id', 'pending_claim', 'T', '/p.wav', '1', 5, 6, NULL, ''",
         "sqlite error: Invalid column type Null at index: 7, name: claimed"},
        {"'id', 'pending_claim', 'T', '/p.wav', '1', 5, 6, 0, NULL",
         "sqlite error: Invalid column type Null at index: 8, name: audio_mime_type"},
        {"'id', CAST(X'C328' AS TEXT), 'T', '/p.wav', '1', 5, 6, 0, ''",
         "sqlite error: Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 "
         "bytes from index 0"},
        {"'id', 'pending_claim', CAST(X'41F09F98' AS TEXT), '/p.wav', '1', 5, 6, 0, ''",
         "sqlite error: Conversion error from type Text at index: 2, incomplete utf-8 byte "
         "sequence from index 1"},
        {"'id', 'pending_claim', CAST(X'41F09F9841' AS TEXT), '/p.wav', '1', 5, 6, 0, ''",
         "sqlite error: Conversion error from type Text at index: 2, invalid utf-8 sequence of 3 "
         "bytes from index 1"},
        {"'id', 'pending_claim', CAST(X'EDA080' AS TEXT), '/p.wav', '1', 5, 6, 0, ''",
         "sqlite error: Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 "
         "bytes from index 0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto path = dir / ("load" + std::to_string(n++)) / "helper.db";
        // SQLite does not create folders, and the raw connection comes before the store in this
        // loop.
        std::filesystem::create_directories(path.parent_path());
        {
            // In the real table the column types would turn 12 into the text '12' and '5' into the
            // number 5, so those errors could not arise. The inner block closes this connection
            // before the store opens the file.
            RawDb raw(path);
            raw.exec(
                "CREATE TABLE pending_recordings (id, state, title, audio_path, created_at, "
                "duration_seconds, size_bytes, claimed, audio_mime_type)");
            // A valid row with an earlier created_at than the bad one: the load must fail as a
            // whole and not return the rows that were fine.
            raw.exec(
                "INSERT INTO pending_recordings VALUES ('a', 's', 't', 'p', '0', 1, 2, 3, '')");
            raw.exec("INSERT INTO pending_recordings VALUES (" + c.values + ")");
        }
        // The schema step has to succeed although a table of that name with other column
        // definitions is already there.
        HelperStore store(path);
        ASSERT_TRUE(store.initialize());
        auto loaded = store.load_pending_recordings();
        ASSERT_FALSE(loaded) << c.values;
        EXPECT_EQ(loaded.error().text(), c.expected_error) << c.values;
    }

    // The real schema: any non-zero `claimed` is true; a negative size fails the whole load.
    HelperStore store = open();
    RawDb raw(store.path);
    raw.exec("INSERT INTO pending_recordings VALUES (" + good + ")");
    auto loaded = store.load_pending_recordings();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->at(0).claimed);
    // The -1 goes into duration_seconds. The schema has no check on the range, so SQLite accepts
    // the row and the load is what refuses it.
    raw.exec("INSERT INTO pending_recordings VALUES ('id2', 's', 't', 'p', '2', -1, 0, 0, '')");
    EXPECT_EQ(store.load_pending_recordings().error().text(),
              "sqlite error: Integer -1 out of range at index 5");

    // A TEXT column converts numbers but stores a blob as it is, so this error can be produced in
    // the real table.
    raw.exec("INSERT INTO trusted_sessions VALUES ('t', 'o', X'00')");
    EXPECT_EQ(store.load_trusted_sessions().error().text(),
              "sqlite error: Invalid column type Blob at index: 2, name: session_id");
}

// A save clears the old rows and inserts the new ones as one unit, so an error part of the way
// must bring the old rows back.
TEST_F(StoreTest, FailedSaveLeavesThePreviousRows) {
    HelperStore store = open();
    const std::vector<StoredRecording> previous = {recording("a", "1"), recording("b", "2")};
    ASSERT_TRUE(store.save_pending_recordings(previous));

    StoredRecording huge = recording("c", "3");
    // 9223372036854775808, one more than a signed 64-bit integer can hold.
    huge.size_bytes = 1ull << 63;
    // Both lists begin with a valid x, which must not be found afterwards. In the second, the
    // clash on the primary key arises only once the first x is in.
    const struct {
        std::vector<StoredRecording> attempt;
        std::string expected_error;
    } cases[] = {
        {{recording("x", "1"), huge},
         "sqlite error: out of range integral type conversion attempted"},
        {{recording("x", "1"), recording("x", "2")},
         "sqlite error: UNIQUE constraint failed: pending_recordings.id"},
    };
    for (const auto& c : cases) {
        auto saved = store.save_pending_recordings(c.attempt);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), c.expected_error);
        EXPECT_EQ(ids(store.load_pending_recordings().value()),
                  (std::vector<std::string>{"a", "b"}));
    }
    // Nothing of the failed transaction lingers: the next save goes through.
    ASSERT_TRUE(store.save_pending_recordings(std::vector{recording("z", "9")}));
    EXPECT_EQ(ids(store.load_pending_recordings().value()), std::vector<std::string>{"z"});
}

TEST_F(StoreTest, HeldWriteLockMakesASaveWaitThenFail) {
    HelperStore store = open();
    ASSERT_TRUE(store.save_trusted_sessions(std::vector<PairingToken>{{"t", "o", std::nullopt}}));
    RawDb holder(store.path);
    // IMMEDIATE takes the write lock at once, without needing a write.
    holder.exec("BEGIN IMMEDIATE");
    // An empty list would clear the table if it got through, so the one row counted at the end
    // proves that the save changed nothing.
    auto saved = store.save_trusted_sessions({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "sqlite error: database is locked");
    holder.exec("ROLLBACK");
    EXPECT_EQ(store.load_trusted_sessions().value().size(), 1u);
}

TEST_F(StoreTest, SaveWaitsForAShortWriteLock) {
    HelperStore store = open();
    RawDb holder(store.path);
    holder.exec("BEGIN IMMEDIATE");
    // The lock is already held when the thread starts, so the save below is sure to meet it unless
    // it begins more than 300 ms late. The store has to keep retrying for longer than that, or it
    // fails with "database is locked".
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec("COMMIT");
    });
    auto saved = store.save_trusted_sessions(std::vector<PairingToken>{{"t", "o", std::nullopt}});
    // Joined before the check, since the thread uses holder by reference and destroying an
    // unjoined std::thread ends the program.
    release.join();
    EXPECT_TRUE(saved) << saved.error().text();
}

// Thread t saves a list of t + 1 rows whose ids start with t, so thread 2 writes 2-0, 2-1 and 2-2.
// Whichever save comes last, the table must hold exactly one thread's list; rows mixed from two
// lists show up as a wrong count or a foreign first character.
TEST_F(StoreTest, ConcurrentSavesEachLeaveAWholeList) {
    HelperStore store = open();
    std::vector<std::thread> threads;
    // One slot for each thread, so they can record errors without a lock; the slots are read only
    // after all joins.
    std::vector<std::string> failures[8];
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it while the threads run; the store is
        // shared by reference.
        threads.emplace_back([&, t] {
            std::vector<StoredRecording> list;
            for (int i = 0; i <= t; ++i)
                list.push_back(recording(std::to_string(t) + "-" + std::to_string(i), "1"));
            // Eight threads with ten rounds make 80 saves competing for one write lock, and each
            // has to get its turn within the store's wait.
            for (int round = 0; round < 10; ++round) {
                if (auto saved = store.save_pending_recordings(list); !saved) {
                    failures[t].push_back(saved.error().text());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
    const auto loaded = store.load_pending_recordings().value();
    ASSERT_FALSE(loaded.empty());
    // One character is enough because thread numbers run from 0 to 7; with more than ten threads
    // this would have to read up to the dash.
    const std::string owner = loaded.front().id.substr(0, 1);
    // If the first id starts with 2, the list must have three rows.
    EXPECT_EQ(loaded.size(), static_cast<std::size_t>(std::stoi(owner) + 1));
    for (const auto& r : loaded) EXPECT_EQ(r.id.substr(0, 1), owner);
}
