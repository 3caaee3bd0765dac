#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "inbox/recording_state.h"
#include "pairing/pairing.h"
#include "private_files.h"

struct sqlite3;

/// The database file, the folder of the program's data and the folder of recordings beside it.
inline constexpr std::string_view kDatabaseFileName = "helper.db";
inline constexpr std::string_view kAppDirName = "NuveltaHelperMacOS";
inline constexpr std::string_view kRecordingsDirName = "recordings";

/// How long a statement waits for a database that another connection holds busy.
inline constexpr std::chrono::milliseconds kStoreBusyTimeout{5000};

/// A failure of the store: a file-system error or a database error.
struct HelperStoreError {
    enum class Kind { Io, Sqlite };
    Kind kind;
    std::string cause;
    /// SQLite's primary result code for a database error it reported; 0 otherwise.
    int code = 0;

    static HelperStoreError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
    static HelperStoreError sqlite(std::string cause, int code = 0) {
        return {Kind::Sqlite, std::move(cause), code};
    }
    /// SQLite's failure of a database that another connection holds busy.
    static HelperStoreError busy_database();
    /// "io error: <cause>" or "sqlite error: <cause>".
    std::string text() const;
    /// SQLite found the file not a database, or its content malformed.
    bool damaged() const;
    /// Another connection held the database busy for longer than the busy timeout.
    bool busy() const;
};

/// The media type of every recording the helper makes, and of a stored one whose type and path
/// say nothing else.
inline constexpr std::string_view kRecordingMediaType = "audio/wav";

/// A finished recording in the local inbox (one row of `pending_recordings`).
struct StoredRecording {
    std::string id;
    RecordingState state = RecordingState::Known::PendingClaim;
    std::string title;
    std::string audio_path;
    std::string created_at;
    std::uint64_t duration_seconds = 0;
    std::uint64_t size_bytes = 0;
    bool claimed = false;
    /// The media type as stored; may be blank, in which case the path decides.
    std::string stored_audio_mime_type;

    /// The effective media type: the stored one trimmed, else derived from the path's end.
    std::string audio_mime_type() const;
    bool operator==(const StoredRecording&) const = default;
};

/// Owns one open SQLite connection; closes it when dropped.
class StoreConnection {
  public:
    explicit StoreConnection(sqlite3* db) : db_(db) {}
    ~StoreConnection();
    StoreConnection(StoreConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    StoreConnection& operator=(StoreConnection&&) = delete;
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_;
};

/// The environment values that decide where the database lives (absent = not set).
struct StorePathEnv {
    std::optional<std::string> data_dir;                  // NUVELTA_HELPER_MACOS_DATA_DIR
    std::optional<std::string> home;                      // HOME
    TemporaryDirectoryEnv temp;                           // TMPDIR, XDG_RUNTIME_DIR
    std::optional<std::string> data_home = std::nullopt;  // XDG_DATA_HOME

    static StorePathEnv from_process();
};

/// The SQLite store at one database file; every operation opens and closes its own connection.
class HelperStore {
  public:
    explicit HelperStore(std::filesystem::path path) : path(std::move(path)) {}

    /// The store at `default_store_path()`: creates its directory and initialises it.
    static std::expected<HelperStore, HelperStoreError> open_default();
    /// As `open_default`, for the given environment values; its statements wait `busy_timeout`
    /// for a database that another connection holds busy.
    static std::expected<HelperStore, HelperStoreError> open_for(
        const StorePathEnv& env, std::chrono::milliseconds busy_timeout = kStoreBusyTimeout);
    /// As `open_default`, over the given database path. A database that cannot be opened for
    /// writing only because its folder takes no new files (and no log is left beside it) is
    /// opened `read_only`.
    static std::expected<HelperStore, HelperStoreError> open_at(
        std::filesystem::path path, std::chrono::milliseconds busy_timeout = kStoreBusyTimeout);
    /// The store "NuveltaHelperMacOS/helper.db" in the user's temporary directory, which other
    /// users may share: the folder, made if missing, must be the user's alone.
    static std::expected<HelperStore, HelperStoreError> open_in_temporary_directory(
        const std::filesystem::path& temp_dir,
        std::chrono::milliseconds busy_timeout = kStoreBusyTimeout);

    /// Runs the schema. An existing database is first checked, without writing to it or its
    /// side files: one SQLite finds damaged fails as `damaged()`. First of all takes away what an
    /// earlier install left open to other users: the group's and others' permissions on the
    /// database and its side files, the recordings and their folder, and the data folder when it is
    /// the program's own "NuveltaHelperMacOS".
    std::expected<void, HelperStoreError> initialize() const;
    std::expected<std::filesystem::path, HelperStoreError> ensure_recordings_dir() const;
    std::expected<StoreConnection, HelperStoreError> connect() const;
    /// Whether the database takes writes: a write is begun and rolled back, so nothing changes. The
    /// error says why it cannot be written; a database that another connection holds busy is
    /// not waited for, and not taken for one that cannot be written.
    std::expected<void, HelperStoreError> check_writable() const;

    std::expected<std::vector<PairingToken>, HelperStoreError> load_trusted_sessions() const;
    std::expected<void, HelperStoreError> save_trusted_sessions(
        std::span<const PairingToken> sessions) const;
    std::expected<std::vector<StoredRecording>, HelperStoreError> load_pending_recordings() const;
    std::expected<void, HelperStoreError> save_pending_recordings(
        std::span<const StoredRecording> recordings) const;

    std::filesystem::path path;
    /// The database is read as it lies on disk and never written: a folder that takes no new
    /// files keeps SQLite from making the log and index it needs to open the file for writing.
    bool read_only = false;
    /// How long a statement waits for a database that another connection holds busy.
    std::chrono::milliseconds busy_timeout = kStoreBusyTimeout;
};

/// The database path for the given environment values.
std::filesystem::path store_path_for(const StorePathEnv& env);

/// Where the database lives: `NUVELTA_HELPER_MACOS_DATA_DIR`; else the folder an earlier build
/// kept under `~/Library/Application Support`, where it is; else under the user's data home
/// (`XDG_DATA_HOME` when absolute, else `~/.local/share`); else under the user's temporary
/// directory.
std::filesystem::path default_store_path();

/// The parent directory as the path gives it ("" for a bare file name); none for a root or an
/// empty path.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path);

/// SQLite takes a path beginning with "file:" for a URI.
bool is_sqlite_uri(const std::filesystem::path& path);

/// "<operating system's description> (os error N)".
std::string os_error_text(const std::error_code& error);
