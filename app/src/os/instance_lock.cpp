#include "os/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "inbox/store.h"

std::string InstanceLockError::text() const { return os_error_text(cause); }

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(
    const std::filesystem::path& dir) {
    std::filesystem::path path = dir / kInstanceLockFileName;
    const auto failure = [](InstanceLockError::Kind kind) {
        return std::unexpected(
            InstanceLockError{kind, std::error_code(errno, std::system_category())});
    };
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failure(InstanceLockError::Kind::Io);
    // A lock file of another user's, in a folder they can write, is theirs to hold forever.
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return failure(InstanceLockError::Kind::Io);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = EPERM;
        return failure(InstanceLockError::Kind::Io);
    }
    // flock, not fcntl: the lock belongs to this open file, not to the process, so no other
    // descriptor of the file that the process closes can drop it.
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        return failure(errno == EWOULDBLOCK ? InstanceLockError::Kind::Held
                                            : InstanceLockError::Kind::Io);
    }
    return InstanceLock(std::move(fd), std::move(path));
}
