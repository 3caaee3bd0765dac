/*
 * Keeps two lists, trusted sessions and pending recordings, in a SQLite file and decides where
 * that file lives. Opening a store settles the path, makes the folders, tightens permissions,
 * checks an existing file for damage and then runs the schema. After that each load or save makes
 * its own connection through connect(), so the shared state is only the path, the read-only flag
 * and the busy timeout. Loads turn every row into an element or fail as a whole; saves replace a
 * whole table in one transaction. Errors travel as HelperStoreError values, whose primary SQLite
 * code decides between damaged, busy and the read-only fallback.
 */
#include "inbox/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "environment.h"
#include "private_files.h"
#include "text.h"

namespace {

// NOMUTEX leaves out SQLite's per-connection lock, so one connection must not be used by two
// threads at once. EXRESCODE makes calls return extended codes, which is why codes are masked with
// 0xFF before they are stored or compared.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
// Without CREATE a check can't bring a database into being, and without URI the path is taken
// literally; connect() adds the URI flag itself for the read-only case.
constexpr int kCheckFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

// Run on every initialize(), so each statement must bear repeating. IF NOT EXISTS leaves a table
// that is already there untouched: a column added to this text alone would not reach existing
// databases.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "             CREATE TABLE IF NOT EXISTS pending_recordings (\n"
    "               id TEXT PRIMARY KEY NOT NULL,\n"
    "               state TEXT NOT NULL,\n"
    "               title TEXT NOT NULL,\n"
    "               audio_path TEXT NOT NULL,\n"
    "               created_at TEXT NOT NULL,\n"
    "               duration_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "               size_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "               claimed INTEGER NOT NULL DEFAULT 0,\n"
    "               audio_mime_type TEXT NOT NULL DEFAULT ''\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS trusted_sessions (\n"
    "               token TEXT PRIMARY KEY NOT NULL,\n"
    "               origin TEXT NOT NULL,\n"
    "               session_id TEXT\n"
    "             );";

// The loader reads these columns by position, so their order here and the indexes 0 to 2 in
// load_trusted_sessions() must change together.
constexpr std::string_view kLoadTrustedSessions =
    "SELECT token, origin, session_id\n"
    "             FROM trusted_sessions\n"
    "             ORDER BY origin ASC, token ASC";
constexpr std::string_view kClearTrustedSessions = "DELETE FROM trusted_sessions";
constexpr std::string_view kInsertTrustedSession =
    "INSERT INTO trusted_sessions (token, origin, session_id)\n"
    "                 VALUES (?1, ?2, ?3)";
// Positions 0 to 8 are fixed by load_pending_recordings(). created_at is text, so the order is
// that of its characters, and id settles ties to keep the order stable.
constexpr std::string_view kLoadPendingRecordings =
    "SELECT id, state, title, audio_path, created_at, duration_seconds, size_bytes, claimed, "
    "audio_mime_type\n"
    "             FROM pending_recordings\n"
    "             ORDER BY created_at ASC, id ASC";
constexpr std::string_view kClearPendingRecordings = "DELETE FROM pending_recordings";
constexpr std::string_view kInsertPendingRecording =
    "INSERT INTO pending_recordings\n"
    "                 (id, state, title, audio_path, created_at, duration_seconds, size_bytes, "
    "claimed, audio_mime_type)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// Deferred takes no lock by itself: in rewrite_table() the clearing DELETE is the first statement
// to need the write lock, and the busy timeout applies to it there.
constexpr std::string_view kBegin = "BEGIN DEFERRED";
// Immediate asks for the write lock at once, so check_writable() learns of a busy database from
// this statement already.
constexpr std::string_view kBeginWrite = "BEGIN IMMEDIATE";
// Takes the write path of the table without changing a row: a file SQLite could only open for
// reading fails here, where the transaction alone would not.
constexpr std::string_view kProbeWrite = "DELETE FROM pending_recordings WHERE 0";
constexpr std::string_view kQuickCheck = "PRAGMA quick_check";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

constexpr std::string_view kIntegerOutOfRangeOnSave =
    "out of range integral type conversion attempted";

// Describes the latest failure on the connection, so it must be called before another SQLite call
// replaces that state. The mask keeps the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 517 &
// 0xFF = 5, which is SQLITE_BUSY, and busy() recognises it.
HelperStoreError connection_error(sqlite3* db) {
    return HelperStoreError::sqlite(sqlite3_errmsg(db), sqlite3_errcode(db) & 0xFF);
}

/// Owns one prepared statement; finalises it when dropped.
class Statement {
  public:
    Statement() = default;
    // Finalising a null statement does nothing, so one that was never prepared may be dropped too.
    // Declare a Statement after its connection: locals die in reverse order, and the connection
    // can close only once its statements are gone.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    // For prepare() to fill, once per object: writing over a statement already held would lose it
    // without finalising it.
    sqlite3_stmt** out() { return &stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::expected<void, HelperStoreError> prepare(sqlite3* db, std::string_view sql, Statement& stmt,
                                              const char** tail = nullptr) {
    // The size is passed because a string_view need not end in a zero byte. Only the first
    // statement of the text is compiled; `tail` then points just past it, which is what
    // execute_batch() goes on from.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, stmt.out(), tail) !=
        SQLITE_OK) {
        return std::unexpected(connection_error(db));
    }
    return {};
}

/// Steps once; a result row counts as success like a finished statement.
std::expected<void, HelperStoreError> step_once(sqlite3* db, sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(connection_error(db));
    return {};
}

/// Runs every statement of `sql` in turn, each prepared from where the previous one ended.
std::expected<void, HelperStoreError> execute_batch(sqlite3* db, std::string_view sql) {
    while (!sql.empty()) {
        // Declared inside the loop so that each statement is finalised before the next one is
        // prepared. No transaction surrounds the batch: when a later statement fails, the earlier
        // ones keep their effect.
        Statement stmt;
        const char* tail = nullptr;
        if (auto prepared = prepare(db, sql, stmt, &tail); !prepared) return prepared;
        if (stmt.get() == nullptr) break;  // only white space or comments remain
        if (auto stepped = step_once(db, stmt.get()); !stepped) return stepped;
        // `tail` points into the same buffer as `sql`, so the difference is the number of bytes
        // used up. After a first statement of 27 bytes the view starts at byte 27.
        sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    }
    return {};
}

// Rust-style description of the first UTF-8 fault in `bytes`, or nullopt when it is valid.
std::optional<std::string> utf8_fault(std::string_view bytes) {
    // Moves on by whole sequences, so `i` is always the start of a character, and in a fault
    // message it is the byte index where the bad sequence begins.
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = decode_utf8(bytes.substr(i));
        if (sequence.length != 0) {
            // A length of 0 marks a fault, and a fault length of 0 as well means the bytes end in
            // mid-character. One good single-byte character followed by a fault of length 1 gives
            // "invalid utf-8 sequence of 1 bytes from index 1".
            i += sequence.length;
        } else if (sequence.fault_length == 0) {
            return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        } else {
            return "invalid utf-8 sequence of " + std::to_string(sequence.fault_length) +
                   " bytes from index " + std::to_string(i);
        }
    }
    return std::nullopt;
}

// These words become part of the error text built by invalid_type(). SQLITE_NULL has no case of
// its own and falls to the default.
std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

/// Reads the columns of the current row, with the conversion rules and texts of the store.
class RowReader {
  public:
    // Borrows the statement and must not outlive its current row: the next step or the finalising
    // of the statement makes the column values invalid.
    explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

    std::expected<std::string, HelperStoreError> text(int index) const {
        // The type is asked for before the value is read, since sqlite3_column_text converts: an
        // integer 42 would otherwise arrive quietly as "42". NULL is refused here as well.
        if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return invalid_type(index);
        return checked_text(index);
    }

    std::expected<std::optional<std::string>, HelperStoreError> optional_text(int index) const {
        const int type = sqlite3_column_type(stmt_, index);
        // NULL is a successful read with no value, which keeps a missing text apart from an empty
        // one.
        if (type == SQLITE_NULL) return std::optional<std::string>();
        if (type != SQLITE_TEXT) return invalid_type(index);
        return checked_text(index);
    }

    std::expected<std::int64_t, HelperStoreError> integer(int index) const {
        if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return invalid_type(index);
        return sqlite3_column_int64(stmt_, index);
    }

    std::expected<std::uint64_t, HelperStoreError> unsigned_integer(int index) const {
        auto value = integer(index);
        if (!value) return std::unexpected(value.error());
        // SQLite integers are signed, so a negative value can be stored but has no unsigned
        // meaning. A -5 in column 5 fails with "Integer -5 out of range at index 5" instead of
        // wrapping to a huge number.
        if (*value < 0) {
            return std::unexpected(HelperStoreError::sqlite("Integer " + std::to_string(*value) +
                                                            " out of range at index " +
                                                            std::to_string(index)));
        }
        return static_cast<std::uint64_t>(*value);
    }

  private:
    // The error carries code 0, as do the other conversion errors of this class, so a value of the
    // wrong type counts neither as a damaged nor as a busy database.
    std::unexpected<HelperStoreError> invalid_type(int index) const {
        const char* name = sqlite3_column_name(stmt_, index);
        return std::unexpected(HelperStoreError::sqlite(
            "Invalid column type " +
            std::string(storage_class_name(sqlite3_column_type(stmt_, index))) +
            " at index: " + std::to_string(index) + ", name: " + (name ? name : "")));
    }

    std::expected<std::string, HelperStoreError> checked_text(int index) const {
        // The text is fetched before its byte count, the order SQLite asks for, because fetching
        // may convert the value and change its length. SQLite's pointer lasts only until the next
        // step, hence the copy.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        std::string value(data ? data : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
        // SQLite stores text without checking its encoding, so the check is made on reading.
        // Taking the length from the byte count lets a zero byte inside the text reach it too.
        if (auto fault = utf8_fault(value)) {
            return std::unexpected(HelperStoreError::sqlite(
                "Conversion error from type Text at index: " + std::to_string(index) + ", " +
                *fault));
        }
        return value;
    }

    sqlite3_stmt* stmt_;
};

/// Runs `read_row` on every row of `sql`; the first failure discards what was read.
template <class T, class ReadRow>
std::expected<std::vector<T>, HelperStoreError> load_all(const HelperStore& store,
                                                         std::string_view sql, ReadRow read_row) {
    // The connection is declared before the statement and so outlives it. It closes on every
    // return, including those in the middle of the rows.
    auto connection = store.connect();
    if (!connection) return std::unexpected(connection.error());
    sqlite3* db = connection->get();
    Statement stmt;
    if (auto prepared = prepare(db, sql, stmt); !prepared) return std::unexpected(prepared.error());
    std::vector<T> rows;
    for (;;) {
        // The first step may already fail as busy once the timeout has run out. An empty table
        // goes straight to SQLITE_DONE and gives an empty vector, which is a success.
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) return std::unexpected(connection_error(db));
        auto row = read_row(RowReader(stmt.get()));
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
}

std::expected<void, HelperStoreError> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index,
                                                std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during this call. Callers pass temporaries,
    // such as the string returned by audio_mime_type(), which are gone before the statement is
    // stepped.
    if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return std::unexpected(connection_error(db));
    }
    return {};
}

std::expected<void, HelperStoreError> bind_int(sqlite3* db, sqlite3_stmt* stmt, int index,
                                               std::int64_t value) {
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) {
        return std::unexpected(connection_error(db));
    }
    return {};
}

std::expected<void, HelperStoreError> bind_unsigned(sqlite3* db, sqlite3_stmt* stmt, int index,
                                                    std::uint64_t value) {
    // The largest value that fits is 9223372036854775807. One more would turn negative in the cast
    // and be refused by unsigned_integer() at the next load, so it is stopped before it is stored.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(HelperStoreError::sqlite(std::string(kIntegerOutOfRangeOnSave)));
    }
    return bind_int(db, stmt, index, static_cast<std::int64_t>(value));
}

// Runs the first statement of `sql` only, since the tail is not looked at; a text with several
// statements belongs in execute_batch().
std::expected<void, HelperStoreError> execute(sqlite3* db, std::string_view sql) {
    Statement stmt;
    if (auto prepared = prepare(db, sql, stmt); !prepared) return prepared;
    return step_once(db, stmt.get());
}

/// SQLite's check of every page and row, short of the indexes' content: "ok" alone, or the first
/// fault it names.
std::expected<void, HelperStoreError> quick_check(sqlite3* db) {
    Statement stmt;
    if (auto prepared = prepare(db, kQuickCheck, stmt); !prepared) return prepared;
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) return std::unexpected(connection_error(db));
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    // The view points into the statement's memory and is valid only while `stmt` lives, so the
    // error below copies it into a string.
    const std::string_view verdict = first ? first : "";
    if (verdict == "ok") return {};
    return std::unexpected(HelperStoreError::sqlite(
        std::string(sqlite3_errstr(SQLITE_CORRUPT)) + " (" + std::string(verdict) + ")",
        SQLITE_CORRUPT));
}

/// An existing database whose pages SQLite finds damaged fails with that error. The check reads
/// through a connection of its own that only reads: one that may write would, on closing,
/// checkpoint into the damaged file and remove its log. Any other failure is left to the
/// connection that follows.
std::expected<void, HelperStoreError> check_pages(const std::filesystem::path& path) {
    struct stat info{};
    // A missing or empty file has no pages to check: it is about to become a new database. A URI
    // is not a path that stat could look up.
    if (is_sqlite_uri(path) || ::stat(path.c_str(), &info) != 0 || info.st_size == 0) return {};
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, kCheckFlags, nullptr);
    // Takes the handle before the result is looked at, because SQLite may hand one out even when
    // opening fails and it still has to be closed.
    const StoreConnection connection(db);
    if (rc != SQLITE_OK) return {};
    // A database another connection holds busy is not waited for here: the load that follows
    // waits for it.
    auto checked = quick_check(db);
    // Only damage stops the opening. Busy, unreadable and similar results pass as success, and the
    // writing connection then meets and reports them with its own timeout.
    if (!checked && checked.error().damaged()) return checked;
    return {};
}

/// A database file with no log beside it holds all its rows, so it may be read as it lies.
bool can_be_read_as_it_lies(const std::filesystem::path& path) {
    struct stat info{};
    // The order of the tests matters: lstat comes last so that errno is its own, and it reuses
    // `info` only after the mode and size are read. For "helper.db" it looks for "helper.db-wal".
    // Only ENOENT proves there is no log; a refused lookup does not, and rows in a log would be
    // missed.
    return !is_sqlite_uri(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_size > 0 && ::lstat((path.native() + "-wal").c_str(), &info) != 0 &&
           errno == ENOENT;
}

/// The URI that opens `path` as it lies, never to be written ("immutable"): SQLite then needs no
/// log or index beside it.
std::string as_it_lies_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    for (const char c : absolute.native()) {
        // In a URI "%" starts an escape, "?" the parameters and "#" the fragment, so a path
        // holding them would name another file. "/data/a?b.db" becomes
        // "file:/data/a%3Fb.db?immutable=1", as "?" is 0x3F.
        if (c == '%' || c == '?' || c == '#') {
            constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

/// Rewrites one table in a single transaction: clear it, then insert every element in order.
template <class T, class Bind>
std::expected<void, HelperStoreError> rewrite_table(const HelperStore& store,
                                                    std::string_view clear_sql,
                                                    std::string_view insert_sql,
                                                    std::span<const T> elements, Bind bind) {
    // The elements replace the table's whole content: rows not among them are gone afterwards, and
    // an empty span just clears it. Two elements with the same primary key make the insert fail,
    // and the old rows stay.
    auto connection = store.connect();
    if (!connection) return std::unexpected(connection.error());
    sqlite3* db = connection->get();
    if (auto begun = execute(db, kBegin); !begun) return begun;

    // Gathers every step that can fail after BEGIN, the commit included, so that the single
    // rollback below covers all of them.
    const auto write = [&]() -> std::expected<void, HelperStoreError> {
        if (auto cleared = execute(db, clear_sql); !cleared) return cleared;
        {
            // The inner block finalises the insert before the commit runs. One prepared statement
            // serves all the elements.
            Statement insert;
            if (auto prepared = prepare(db, insert_sql, insert); !prepared) return prepared;
            for (const T& element : elements) {
                if (auto bound = bind(db, insert.get(), element); !bound) return bound;
                const int rc = sqlite3_step(insert.get());
                if (rc != SQLITE_DONE && rc != SQLITE_ROW)
                    return std::unexpected(connection_error(db));
                // Makes the statement ready for the next element. A reset keeps the bound values,
                // so `bind` must set every parameter each time, or a row would inherit one from
                // the row before.
                sqlite3_reset(insert.get());
            }
        }
        return execute(db, kCommit);
    };
    auto written = write();
    // A commit that fails, for instance as busy, can leave the transaction open, which autocommit
    // 0 shows. SQLite may also have rolled back by itself, and then the ROLLBACK fails without
    // effect. `written` already holds its own copy of the error text.
    if (!written || sqlite3_get_autocommit(db) == 0) {
        (void)execute(db, kRollback);  // a failed rollback changes nothing we could report
    }
    return written;
}

// The last character is never removed, so "/a/b//" becomes "/a/b" while "/" and "//" both give
// "/".
std::string strip_trailing_separators(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

/// The user's data home: `XDG_DATA_HOME` when absolute (a relative one counts as unset), else
/// `~/.local/share`; none without either.
std::optional<std::filesystem::path> data_home_of(const StorePathEnv& env) {
    if (env.data_home && std::filesystem::path(*env.data_home).is_absolute()) {
        return std::filesystem::path(*env.data_home);
    }
    if (env.home) return std::filesystem::path(*env.home) / ".local" / "share";
    return std::nullopt;
}

/// True when the last component has a "." after its first character.
bool has_extension(std::string_view path) {
    const std::string stripped = strip_trailing_separators(std::string(path));
    const auto slash = stripped.rfind('/');
    const std::string_view name =
        std::string_view(stripped).substr(slash == std::string::npos ? 0 : slash + 1);
    // "." and ".." name folders. Otherwise a dot counts from the second character on: "helper.db"
    // and "helper.db/" have an extension, ".config" has none.
    if (name == "." || name == "..") return false;
    return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

/// What an earlier install may have left open to other users; a link is not followed.
void restrict_store_files(const std::filesystem::path& db,
                          const std::filesystem::path& recordings_dir) {
    // A folder named through the environment is the user's choice.
    if (const auto data_dir = parent_directory(db); data_dir && data_dir->filename() == kAppDirName)
        restrict_to_owner(*data_dir);
    restrict_to_owner(recordings_dir);
    std::error_code ignored;
    // With the error-code overloads a folder that cannot be read gives the end iterator, so the
    // loop stops instead of throwing. Only the folder's direct entries are visited.
    for (auto it = std::filesystem::directory_iterator(recordings_dir, ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        restrict_to_owner(it->path());
    }
    if (is_sqlite_uri(db)) return;
    // The empty suffix stands for the database file itself. The others are the names SQLite gives
    // the write-ahead log and its index.
    for (const char* suffix : {"", "-wal", "-shm"}) restrict_to_owner(db.native() + suffix);
}

}  // namespace

bool is_sqlite_uri(const std::filesystem::path& path) { return path.native().starts_with("file:"); }

std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path) {
    const std::filesystem::path stripped = strip_trailing_separators(path.string());
    // Trailing slashes go first, since "/a/b/" would otherwise have "/a/b" as its parent instead
    // of "/a". A bare "helper.db" gives an empty path, which differs from the nullopt of "/".
    if (stripped.empty() || stripped == stripped.root_path()) return std::nullopt;
    return stripped.parent_path();
}

std::string HelperStoreError::text() const {
    return (kind == Kind::Io ? "io error: " : "sqlite error: ") + cause;
}

bool HelperStoreError::damaged() const {
    // Compares primary codes, so whoever builds an error from an SQLite result must mask it first,
    // as connection_error() and connect() do.
    return kind == Kind::Sqlite && (code == SQLITE_NOTADB || code == SQLITE_CORRUPT);
}

HelperStoreError HelperStoreError::busy_database() {
    return sqlite(sqlite3_errstr(SQLITE_BUSY), SQLITE_BUSY);
}

bool HelperStoreError::busy() const { return kind == Kind::Sqlite && code == SQLITE_BUSY; }

std::string os_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Closing null does nothing, which covers a moved-from object. sqlite3_close refuses while
// statements are still open, so each Statement must be gone by now.
StoreConnection::~StoreConnection() { sqlite3_close(db_); }

std::expected<HelperStore, HelperStoreError> HelperStore::open_default() {
    return open_for(StorePathEnv::from_process());
}

std::expected<HelperStore, HelperStoreError> HelperStore::open_for(
    const StorePathEnv& env, std::chrono::milliseconds busy_timeout) {
    // With neither a data folder nor a home set, the last test holds only for an absolute
    // XDG_DATA_HOME. Failing all three, the temporary directory is used through its own function,
    // which also checks who owns the folder.
    if (env.data_dir || env.home || data_home_of(env))
        return open_at(store_path_for(env), busy_timeout);
    auto temp_dir = user_temporary_directory(env.temp);
    if (!temp_dir) return std::unexpected(HelperStoreError::io(temp_dir.error().text()));
    return open_in_temporary_directory(*temp_dir, busy_timeout);
}

std::expected<HelperStore, HelperStoreError> HelperStore::open_in_temporary_directory(
    const std::filesystem::path& temp_dir, std::chrono::milliseconds busy_timeout) {
    const std::filesystem::path folder = temp_dir / kAppDirName;
    if (auto made = create_private_directories(folder); !made) {
        return std::unexpected(HelperStoreError::io(os_error_text(made.error())));
    }
    // Checked after the folder is made and before any database file is put in it, so a folder that
    // was there already and is not the user's alone ends the opening here.
    if (auto checked = check_private_directory(folder); !checked) {
        return std::unexpected(HelperStoreError::io(checked.error().text()));
    }
    HelperStore store(folder / kDatabaseFileName);
    store.busy_timeout = busy_timeout;
    if (auto initialized = store.initialize(); !initialized) {
        return std::unexpected(initialized.error());
    }
    return store;
}

std::expected<HelperStore, HelperStoreError> HelperStore::open_at(
    std::filesystem::path path, std::chrono::milliseconds busy_timeout) {
    if (const auto parent = parent_directory(path)) {
        if (auto made = create_private_directories(*parent); !made) {
            return std::unexpected(HelperStoreError::io(os_error_text(made.error())));
        }
    }
    HelperStore store(std::move(path));
    store.busy_timeout = busy_timeout;
    auto initialized = store.initialize();
    // File-system errors carry code 0, so a recordings folder that cannot be made does not lead to
    // this fallback; SQLite itself must have failed to open a file.
    if (!initialized && initialized.error().code == SQLITE_CANTOPEN &&
        can_be_read_as_it_lies(store.path)) {
        // Set before connect(), which chooses the way of opening by it. The returned store keeps
        // the flag, so its later connections are made the same way.
        store.read_only = true;
        auto connection = store.connect();
        if (!connection) return std::unexpected(connection.error());
        // SQLite reads the file only when a statement needs it, so a successful open proves
        // little. This check reads the pages. The schema is not run here, so the tables must
        // already be in the file.
        if (auto checked = quick_check(connection->get()); !checked) {
            return std::unexpected(checked.error());
        }
        return store;
    }
    if (!initialized) return std::unexpected(initialized.error());
    return store;
}

std::expected<void, HelperStoreError> HelperStore::initialize() const {
    // The steps depend on their order: the folder must exist before its permissions are tightened,
    // and the damage check must precede connect(), which opens the file for writing and creates a
    // missing one.
    auto dir = ensure_recordings_dir();
    if (!dir) return std::unexpected(dir.error());
    restrict_store_files(path, *dir);
    if (auto sound = check_pages(path); !sound) return sound;
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    return execute_batch(connection->get(), kSchema);
}

std::expected<void, HelperStoreError> HelperStore::check_writable() const {
    HelperStore at_once = *this;
    // Set on a copy, so the probe gives up at once on a busy database while this store keeps its
    // own timeout.
    at_once.busy_timeout = std::chrono::milliseconds(0);
    auto connection = at_once.connect();
    if (!connection) return std::unexpected(connection.error());
    sqlite3* db = connection->get();
    if (auto begun = execute(db, kBeginWrite); !begun) {
        // Busy means that another connection holds the lock, which says nothing against writing
        // later, so it counts as writable.
        if (begun.error().busy()) return {};
        return begun;
    }
    // Needs the pending_recordings table, so call this on an initialised store. The result is kept
    // aside while the rollback runs, so the probe's own error is the one returned.
    auto probed = execute(db, kProbeWrite);
    (void)execute(db, kRollback);
    if (!probed && probed.error().busy()) return {};
    return probed;
}

std::expected<std::filesystem::path, HelperStoreError> HelperStore::ensure_recordings_dir() const {
    const std::filesystem::path dir =
        parent_directory(path).value_or(std::filesystem::path()) / kRecordingsDirName;
    if (auto made = create_private_directories(dir); !made) {
        return std::unexpected(HelperStoreError::io(os_error_text(made.error())));
    }
    return dir;
}

std::expected<StoreConnection, HelperStoreError> HelperStore::connect() const {
    // SQLite would make a new database 0644 before the umask. Made here first it is the user's
    // alone, and SQLite gives its write-ahead log and index the database's permissions.
    if (read_only) {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(as_it_lies_uri(path).c_str(), &db,
                                       kCheckFlags | SQLITE_OPEN_URI, nullptr);
        // Owns the handle before the result is tested, so the failing return closes it, after the
        // message has been copied out of it.
        StoreConnection connection(db);
        if (rc != SQLITE_OK) {
            std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            return std::unexpected(HelperStoreError::sqlite(std::move(message), rc & 0xFF));
        }
        return connection;
    }
    // A missing database file is made the user's alone before SQLite makes it with the umask's
    // mode; one that is there already (the usual case) stays as it is.
    if (!is_sqlite_uri(path)) (void)create_private_file(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close below. The handle is
        // null when SQLite could not allocate one, and then the code's general text serves.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite's text for this failure doesn't name the file, so the path is added to it.
        if ((rc & 0xFF) == SQLITE_CANTOPEN) message += ": " + path.string();
        sqlite3_close(db);
        return std::unexpected(HelperStoreError::sqlite(std::move(message), rc & 0xFF));
    }
    StoreConnection connection(db);
    // The timeout belongs to the connection and has to be set on each new one. SQLite takes
    // milliseconds as an int, so the count must fit one; 0 means not waiting at all.
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    return connection;
}

std::expected<std::vector<PairingToken>, HelperStoreError> HelperStore::load_trusted_sessions()
    const {
    return load_all<PairingToken>(
        *this, kLoadTrustedSessions,
        [](const RowReader& row) -> std::expected<PairingToken, HelperStoreError> {
            PairingToken token;
            // Column indexes count from 0 here, while the parameters bound in
            // save_trusted_sessions() count from 1.
            auto value = row.text(0);
            if (!value) return std::unexpected(value.error());
            token.token = std::move(*value);
            value = row.text(1);
            if (!value) return std::unexpected(value.error());
            token.origin = std::move(*value);
            auto session = row.optional_text(2);
            if (!session) return std::unexpected(session.error());
            token.session_id = std::move(*session);
            return token;
        });
}

std::expected<void, HelperStoreError> HelperStore::save_trusted_sessions(
    std::span<const PairingToken> sessions) const {
    return rewrite_table(*this, kClearTrustedSessions, kInsertTrustedSession, sessions,
                         [](sqlite3* db, sqlite3_stmt* stmt,
                            const PairingToken& token) -> std::expected<void, HelperStoreError> {
                             if (auto r = bind_text(db, stmt, 1, token.token); !r) return r;
                             if (auto r = bind_text(db, stmt, 2, token.origin); !r) return r;
                             if (token.session_id) return bind_text(db, stmt, 3, *token.session_id);
                             // Bound explicitly because the statement is reused: after a session
                             // with an id, one without would otherwise be stored with the previous
                             // session's id.
                             if (sqlite3_bind_null(stmt, 3) != SQLITE_OK)
                                 return std::unexpected(connection_error(db));
                             return {};
                         });
}

std::expected<std::vector<StoredRecording>, HelperStoreError> HelperStore::load_pending_recordings()
    const {
    return load_all<StoredRecording>(
        *this, kLoadPendingRecordings,
        [](const RowReader& row) -> std::expected<StoredRecording, HelperStoreError> {
            StoredRecording recording;
            std::string state;
            // The slots follow the SELECT's columns 0 to 4. The state goes to a local string
            // first, since the field has its own type and is converted after the loop.
            std::string* texts[] = {&recording.id, &state, &recording.title, &recording.audio_path,
                                    &recording.created_at};
            for (int index = 0; index < 5; ++index) {
                auto value = row.text(index);
                if (!value) return std::unexpected(value.error());
                *texts[index] = std::move(*value);
            }
            recording.state = RecordingState::from_text(std::move(state));
            auto duration = row.unsigned_integer(5);
            if (!duration) return std::unexpected(duration.error());
            recording.duration_seconds = *duration;
            auto size = row.unsigned_integer(6);
            if (!size) return std::unexpected(size.error());
            recording.size_bytes = *size;
            auto claimed = row.integer(7);
            if (!claimed) return std::unexpected(claimed.error());
            // Any value but 0 counts as claimed; saving writes it back as 1.
            recording.claimed = *claimed != 0;
            auto mime = row.text(8);
            if (!mime) return std::unexpected(mime.error());
            recording.stored_audio_mime_type = std::move(*mime);
            return recording;
        });
}

std::expected<void, HelperStoreError> HelperStore::save_pending_recordings(
    std::span<const StoredRecording> recordings) const {
    return rewrite_table(
        *this, kClearPendingRecordings, kInsertPendingRecording, recordings,
        [](sqlite3* db, sqlite3_stmt* stmt,
           const StoredRecording& recording) -> std::expected<void, HelperStoreError> {
            if (auto r = bind_text(db, stmt, 1, recording.id); !r) return r;
            if (auto r = bind_text(db, stmt, 2, recording.state.text()); !r) return r;
            if (auto r = bind_text(db, stmt, 3, recording.title); !r) return r;
            if (auto r = bind_text(db, stmt, 4, recording.audio_path); !r) return r;
            if (auto r = bind_text(db, stmt, 5, recording.created_at); !r) return r;
            // A duration or size too large for a signed 64-bit column fails here, and
            // rewrite_table() then rolls back, so none of the list is saved.
            if (auto r = bind_unsigned(db, stmt, 6, recording.duration_seconds); !r) return r;
            if (auto r = bind_unsigned(db, stmt, 7, recording.size_bytes); !r) return r;
            if (auto r = bind_int(db, stmt, 8, recording.claimed ? 1 : 0); !r) return r;
            // Stores the effective type, not the field as loaded: a recording with a blank type
            // and the path "a.mp3" is written as "audio/mpeg", and the next load returns that as
            // its stored type.
            return bind_text(db, stmt, 9, recording.audio_mime_type());
        });
}

std::string StoredRecording::audio_mime_type() const {
    std::string stored = trim_unicode(stored_audio_mime_type);
    if (!stored.empty()) return stored;
    // Trimmed and lower-cased so that " Talk.M4A " matches ".m4a" and gives "audio/mp4". Only the
    // end of the path counts; the file itself is not opened, and an unlisted ending gets the
    // default type.
    const std::string path = ascii_lowercase(trim_unicode(audio_path));
    if (path.empty()) return std::string(kRecordingMediaType);
    const auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends_with(".mp3")) return "audio/mpeg";
    if (ends_with(".m4a") || ends_with(".mp4")) return "audio/mp4";
    if (ends_with(".ogg") || ends_with(".oga")) return "audio/ogg";
    if (ends_with(".webm")) return "audio/webm";
    return std::string(kRecordingMediaType);
}

StorePathEnv StorePathEnv::from_process() {
    // The values are matched to the fields by position. Three of them have the same type, so
    // swapping two would still compile: keep the order of the struct.
    return {environment_value("NUVELTA_HELPER_MACOS_DATA_DIR"), environment_value("HOME"),
            TemporaryDirectoryEnv::from_process(), environment_value("XDG_DATA_HOME")};
}

std::filesystem::path store_path_for(const StorePathEnv& env) {
    if (env.data_dir) {
        // The setting may name a folder or the database file, told apart by the name alone.
        // "/srv/data" gives "/srv/data/helper.db", while "/srv/v1.2" has a dot and is taken as the
        // file itself.
        if (has_extension(*env.data_dir)) return *env.data_dir;
        return std::filesystem::path(*env.data_dir) / kDatabaseFileName;
    }
    if (env.home) {
        // Builds before this one kept the store here: it stays in use where it is, with its
        // recordings, and nothing is moved.
        const auto earlier =
            std::filesystem::path(*env.home) / "Library" / "Application Support" / kAppDirName;
        std::error_code ignored;
        // A folder that cannot be looked up counts as absent, and the choice falls through to the
        // data home. With HOME "/home/u" that is
        // "/home/u/.local/share/NuveltaHelperMacOS/helper.db".
        if (std::filesystem::is_directory(earlier, ignored)) return earlier / kDatabaseFileName;
    }
    if (auto data_home = data_home_of(env)) return *data_home / kAppDirName / kDatabaseFileName;
    // Only names a path and doesn't check the folder. open_for() doesn't come this way: without a
    // data folder or home it calls open_in_temporary_directory() instead.
    return user_temporary_directory_for(env.temp) / kAppDirName / kDatabaseFileName;
}

std::filesystem::path default_store_path() { return store_path_for(StorePathEnv::from_process()); }
