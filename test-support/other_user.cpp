/*
 * Forks a child that gives up root for the other user's ids, runs a callable there and hands its
 * result back as an exit status, while the parent keeps its own ids. The read check is built on
 * that call; the directory helper instead works in the calling process, opening a path for such a
 * child.
 */
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

std::optional<int> run_as_other_user(const std::function<int()>& work) {
    if (::geteuid() != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // The groups go before the user id: once the process is no longer root, it may not change
        // them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
            ::_exit(125);
        }
        ::_exit(work());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // Only the low 8 bits of the result survive, so 256 comes back as 0; a child killed by signal
    // 9 gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool other_user_available() {
    return run_as_other_user([] { return 0; }).has_value();
}

bool other_user_can_read(const std::filesystem::path& path) {
    const auto status = run_as_other_user([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        ::close(fd);
        return 0;
    });
    // An empty optional is unequal to 0, so without root the answer is false.
    return status == 0;
}

std::filesystem::path make_shared_directory(const std::filesystem::path& root,
                                            const std::filesystem::path& name) {
    const auto path = root / name;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 01777);
    for (auto above = path.parent_path();; above = above.parent_path()) {
        struct stat info{};
        if (::stat(above.c_str(), &info) == 0)
            ::chmod(above.c_str(), (info.st_mode & 07777) | 0111);
        // The second test ends the climb when `root` is not met on the way, since the parent of
        // "/" is "/" again.
        if (above == root || above == above.root_path()) break;
    }
    return path;
}
