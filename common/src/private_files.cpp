/*
 * Picks, creates, checks and tightens paths that should belong to the effective user alone. The
 * rules on type, owner and write permission sit in one helper, which takes a stat result: the
 * directory check feeds it lstat's, the append feeds it fstat's from the file already open.
 * Choosing the temporary directory touches no file; making and checking it is a separate step,
 * taken only for the folder in the shared directory. Errors come from errno, which must be read
 * before another system call can change it.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "environment.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersAll = S_IRWXG | S_IRWXO;

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

std::unexpected<PrivatePathError> failure(PrivatePathError::Kind kind,
                                          const std::filesystem::path& path) {
    return std::unexpected(PrivatePathError{kind, path, {}, {}});
}

std::unexpected<PrivatePathError> unusable(const std::filesystem::path& path, int error) {
    return std::unexpected(PrivatePathError{PrivatePathError::Kind::Unusable,
                                            path,
                                            std::error_code(error, std::system_category()),
                                            {}});
}

/// What lstat or fstat found: of the given type, the effective user's, writable by no one else.
std::expected<void, PrivatePathError> check_owned(const std::filesystem::path& path,
                                                  const struct stat& info, mode_t type,
                                                  std::string_view type_name) {
    // Only lstat can report a link here. For an opened file, O_NOFOLLOW has already refused it, so
    // append_to_private_file handles that case itself.
    if (S_ISLNK(info.st_mode)) return failure(PrivatePathError::Kind::SymbolicLink, path);
    if ((info.st_mode & S_IFMT) != type) {
        return std::unexpected(
            PrivatePathError{PrivatePathError::Kind::WrongType, path, {}, type_name});
    }
    if (info.st_uid != ::geteuid()) return failure(PrivatePathError::Kind::OtherOwner, path);
    // Reading by others passes: 0755 is accepted, while 0775 fails on the group's write bit.
    if ((info.st_mode & kOthersWrite) != 0) {
        return failure(PrivatePathError::Kind::WritableByOthers, path);
    }
    return {};
}

/// The parent as the path gives it, trailing separators ignored; empty for a root or a bare name.
std::filesystem::path parent_of(const std::filesystem::path& path) {
    // The library gives "a/b" as the parent of "a/b/", which is the same folder again, so trailing
    // separators go first and the result is "a".
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path stripped(text);
    // A root is its own parent_path. Without the empty result, create_private_directories could
    // call itself on "/" without end.
    if (stripped == stripped.root_path()) return {};
    return stripped.parent_path();
}

}  // namespace

std::string PrivatePathError::text() const {
    const std::string name = path.string();
    switch (kind) {
        case Kind::Unusable:
            return name + ": " + cause.message();
        case Kind::SymbolicLink:
            return name + " is a symbolic link";
        case Kind::WrongType:
            return name + " is not a " + std::string(expected_type);
        case Kind::OtherOwner:
            return name + " belongs to another user";
        case Kind::WritableByOthers:
            return name + " is writable by other users";
    }
    return name;
}

TemporaryDirectoryEnv TemporaryDirectoryEnv::from_process() {
    return {environment_value("TMPDIR"), environment_value("XDG_RUNTIME_DIR"), ::geteuid()};
}

std::filesystem::path user_temporary_directory_for(const TemporaryDirectoryEnv& env,
                                                   const std::filesystem::path& shared) {
    if (is_set(env.tmpdir)) return *env.tmpdir;
    if (is_set(env.xdg_runtime_dir)) return *env.xdg_runtime_dir;
    return shared / ("nuvelta-" + std::to_string(env.uid));
}

std::expected<std::filesystem::path, PrivatePathError> user_temporary_directory(
    const TemporaryDirectoryEnv& env, const std::filesystem::path& shared) {
    std::filesystem::path dir = user_temporary_directory_for(env, shared);
    // This test must match the choice made in user_temporary_directory_for. If they differed, a
    // folder named by the environment would be checked, or the shared one would go unchecked.
    if (is_set(env.tmpdir) || is_set(env.xdg_runtime_dir)) return dir;
    // Another user may have made it first.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unusable(dir, errno);
    // EEXIST tells only that the name is taken, perhaps by a file, a link or another user's
    // folder, so the check runs whether or not mkdir made it.
    if (auto checked = check_private_directory(dir); !checked) {
        return std::unexpected(checked.error());
    }
    return dir;
}

std::expected<void, PrivatePathError> check_private_directory(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return unusable(path, errno);
    return check_owned(path, info, S_IFDIR, "directory");
}

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& path) {
    if (path.empty()) return {};
    const auto make = [&]() -> std::expected<void, std::error_code> {
        if (::mkdir(path.c_str(), 0700) == 0) return {};
        // Saved first, because the is_directory call below may change errno.
        const int error = errno;
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) return {};  // made meanwhile, or there
        return std::unexpected(std::error_code(error, std::system_category()));
    };
    auto made = make();
    // ENOENT means that an ancestor is missing, the one failure that making the parent can cure.
    // Others, such as a denied permission, are returned at once.
    if (made || made.error().value() != ENOENT) return made;
    const std::filesystem::path parent = parent_of(path);
    if (parent.empty()) return made;
    // With only "/a" present, "/a/b/c" fails first, the inner call makes "/a/b", and the second
    // attempt below then makes "c".
    if (auto parent_made = create_private_directories(parent); !parent_made) return parent_made;
    return make();
}

std::expected<UniqueFd, std::error_code> create_private_file(const std::filesystem::path& path) {
    // O_EXCL makes the test for an existing path and the creation one step, so nothing can be put
    // there in between.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(std::error_code(errno, std::system_category()));
    return file;
}

std::expected<void, PrivatePathError> append_to_private_file(const std::filesystem::path& path,
                                                             std::string_view bytes) {
    // Not blocking: a pipe put at the path would wait for a reader.
    UniqueFd file(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // A pipe that has no reader fails here with ENXIO and is reported as Unusable. One with a
    // reader opens, and the type check below refuses it.
    if (!file) {
        if (errno == ELOOP) return failure(PrivatePathError::Kind::SymbolicLink, path);
        return unusable(path, errno);
    }
    struct stat info{};
    // Asks the open descriptor, not the path, so the file checked is the file written even if the
    // path is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) return unusable(path, errno);
    if (auto checked = check_owned(path, info, S_IFREG, "regular file"); !checked) return checked;
    // The mask drops the group's and others' bits and the file type, and keeps the owner's: 0644
    // becomes 0600.
    if ((info.st_mode & kOthersAll) != 0) ::fchmod(file.get(), info.st_mode & 07700);
    if (auto written = write_all(file, bytes); !written) {
        return unusable(path, written.error().value());
    }
    // Closed by hand because a late write error may show only here. The release keeps the
    // destructor from closing the descriptor a second time.
    if (::close(file.release()) != 0) return unusable(path, errno);
    return {};
}

void restrict_to_owner(const std::filesystem::path& path) {
    const auto closable = [](const struct stat& info) {
        return (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) && info.st_uid == ::geteuid() &&
               (info.st_mode & kOthersAll) != 0;
    };
    // Only files and folders are opened: opening a device may do something.
    struct stat seen{};
    if (::lstat(path.c_str(), &seen) != 0 || !closable(seen)) return;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    // Tested again on the opened file, since the path may have come to name something else after
    // the lstat.
    if (!file || ::fstat(file.get(), &info) != 0 || !closable(info)) return;
    ::fchmod(file.get(), info.st_mode & 07700);
}
