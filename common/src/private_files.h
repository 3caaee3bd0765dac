#pragma once

// Files and folders of the user's alone, also in places that other users share: the user's
// temporary directory, and the checks and modes that keep what the programs write there theirs.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "unique_fd.h"

/// Why a path cannot be taken for the user's own.
struct PrivatePathError {
    enum class Kind { Unusable, SymbolicLink, WrongType, OtherOwner, WritableByOthers };
    Kind kind;
    std::filesystem::path path;
    /// Unusable: the system's error. WrongType: what the path should have been.
    std::error_code cause;
    std::string_view expected_type;

    /// For example "/tmp/nuvelta-1000 belongs to another user".
    std::string text() const;
};

/// The environment values that decide the user's temporary directory (absent = not set).
struct TemporaryDirectoryEnv {
    std::optional<std::string> tmpdir;           // TMPDIR
    std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
    uid_t uid = 0;                               // the effective user id

    static TemporaryDirectoryEnv from_process();
};

/// Where users without a temporary directory of their own get one.
inline constexpr std::string_view kSharedTemporaryDirectory = "/tmp";

/// The user's temporary directory: $TMPDIR when set and not empty, else $XDG_RUNTIME_DIR when
/// set and not empty, else "nuvelta-<uid>" in the shared temporary directory.
std::filesystem::path user_temporary_directory_for(
    const TemporaryDirectoryEnv& env,
    const std::filesystem::path& shared = kSharedTemporaryDirectory);

/// As `user_temporary_directory_for`. The folder in the shared directory is made 0700 when it is
/// missing and must pass `check_private_directory`; a folder the environment names is the user's
/// choice and is taken as it is.
std::expected<std::filesystem::path, PrivatePathError> user_temporary_directory(
    const TemporaryDirectoryEnv& env = TemporaryDirectoryEnv::from_process(),
    const std::filesystem::path& shared = kSharedTemporaryDirectory);

/// The path, not followed if it is a link, is a directory of the effective user's that no one
/// else may write to.
std::expected<void, PrivatePathError> check_private_directory(const std::filesystem::path& path);

/// Creates the directory and its missing ancestors, each 0700; existing ones stay as they are.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& path);

/// Makes a new, empty file at `path`, the user's alone (0600 before the umask), and opens it for
/// writing. Whatever is at the path already (a file, a link, dangling or not) stays as it is and
/// the result is `errc::file_exists`: a link is never followed, and the file opened is the one
/// made.
std::expected<UniqueFd, std::error_code> create_private_file(const std::filesystem::path& path);

/// Appends `bytes` to the file, made 0600 when missing, without following a link: it must be a
/// regular file of the effective user's that no one else may write to. A file of theirs that
/// others may read loses that first.
std::expected<void, PrivatePathError> append_to_private_file(const std::filesystem::path& path,
                                                             std::string_view bytes);

/// Takes the group's and other users' permissions away from a file or directory of the
/// effective user's; a link is not followed, and anything missing or of another user's is left
/// alone.
void restrict_to_owner(const std::filesystem::path& path);
