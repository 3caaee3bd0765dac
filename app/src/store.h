#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pairing.h"

struct sqlite3;

/// A failure of the store: a file-system error or a database error.
struct HelperStoreError {
    enum class Kind { Io, Sqlite };
    Kind kind;
    std::string cause;

    static HelperStoreError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
    static HelperStoreError sqlite(std::string cause) { return {Kind::Sqlite, std::move(cause)}; }
    /// "io error: <cause>" or "sqlite error: <cause>".
    std::string text() const;
};

/// A finished recording in the local inbox (one row of `pending_recordings`).
struct StoredRecording {
    std::string id;
    std::string state;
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

/// The SQLite store at one database file; every operation opens and closes its own connection.
class HelperStore {
public:
    explicit HelperStore(std::filesystem::path path) : path(std::move(path)) {}

    static std::expected<HelperStore, HelperStoreError> open_default();

    std::expected<void, HelperStoreError> initialize() const;
    std::expected<std::filesystem::path, HelperStoreError> ensure_recordings_dir() const;
    std::expected<StoreConnection, HelperStoreError> connect() const;

    std::expected<std::vector<PairingToken>, HelperStoreError> load_trusted_sessions() const;
    std::expected<void, HelperStoreError> save_trusted_sessions(
        std::span<const PairingToken> sessions) const;
    std::expected<std::vector<StoredRecording>, HelperStoreError> load_pending_recordings() const;
    std::expected<void, HelperStoreError> save_pending_recordings(
        std::span<const StoredRecording> recordings) const;

    std::filesystem::path path;
};

/// Where the database lives: `NUVELTA_HELPER_MACOS_DATA_DIR`, else under `HOME`, else under the
/// temporary directory.
std::filesystem::path default_store_path();

/// `TMPDIR` if set, else "/tmp".
std::filesystem::path temporary_directory();
