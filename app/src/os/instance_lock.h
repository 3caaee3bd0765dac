#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "os/child_process.h"

/// The lock file in a data directory.
inline constexpr std::string_view kInstanceLockFileName = "helper.lock";

/// Why a data directory's lock was not taken.
struct InstanceLockError {
    enum class Kind {
        Held,  // another process holds it: a helper runs on this directory
        Io,    // the lock file cannot be opened or locked
    };
    Kind kind;
    std::error_code cause;

    /// "<operating system's description> (os error N)".
    std::string text() const;
};

/// One helper per data directory: an exclusive advisory lock on "helper.lock" in it, held while
/// this value lives. The kernel drops it when the process ends, however it ends, and no child
/// inherits it (the descriptor is close-on-exec).
class InstanceLock {
  public:
    /// Locks `dir`, which must exist; the lock file is created 0600 if missing and never
    /// followed through a symbolic link. Does not wait for a lock another process holds.
    static std::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& dir);

    const std::filesystem::path& path() const { return path_; }

  private:
    InstanceLock(UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::filesystem::path path_;
};
