/*
 * Takes the InstanceLock of a temporary directory and checks its effect from outside, by letting
 * the flock program try for the same file. The first tests cover the lock's lifetime: exclusive
 * while the object lives, free once it is destroyed, even if a child process started meanwhile
 * still runs. The rest prepare directories in which no usable lock file can be had and expect an
 * Io error with the system's error code, as opposed to Held, which means that someone else has the
 * lock.
 */
#include "os/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

/// What util-linux's flock(1), another program, finds: true when it could take the lock.
bool free_for_another_program(const fs::path& file) {
    // With --nonblock flock fails at once instead of waiting for the holder. When it does get the
    // lock it runs "true" under it and exits with success, which gives the lock back.
    auto probe = ChildProcess::spawn("flock", {"--nonblock", "--exclusive", file.string(), "true"},
                                     SpawnOptions{true, std::nullopt, true});
    // A probe that could not start must not pass for "the lock is held", so it throws.
    if (!probe) throw std::system_error(probe.error());
    return probe->wait().value().success();
}

TEST(InstanceLock, IsExclusiveWhileItLivesAndFreeAfterwards) {
    TempDir dir;
    {
        const mode_t umask_before = ::umask(0);  // the file's mode is its own, whatever the umask
        auto lock = InstanceLock::acquire(dir.path());
        ::umask(umask_before);
        ASSERT_TRUE(lock) << lock.error().text();
        EXPECT_EQ(lock->path(), dir / "helper.lock");
        // lstat looks at the name itself, so a symbolic link would show up as a link and fail the
        // next checks.
        struct stat info{};
        ASSERT_EQ(::lstat(lock->path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        EXPECT_FALSE(free_for_another_program(lock->path()));
        // The same process is refused as well: the lock belongs to the opened file, not to the
        // process, so a second open conflicts with the first.
        auto again = InstanceLock::acquire(dir.path());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, InstanceLockError::Kind::Held);
        EXPECT_EQ(again.error().text(), "Resource temporarily unavailable (os error 11)");
    }
    EXPECT_TRUE(free_for_another_program(dir / "helper.lock"));
    EXPECT_TRUE(InstanceLock::acquire(dir.path()));
}

// A child started by any means (here without closing what it inherits) does not take the lock
// with it: a helper that dies while its capture child runs leaves the directory free.
TEST(InstanceLock, AChildDoesNotKeepIt) {
    TempDir dir;
    pid_t child = -1;
    {
        auto lock = InstanceLock::acquire(dir.path());
        ASSERT_TRUE(lock) << lock.error().text();
        char sleep[] = "sleep", seconds[] = "30";
        char* argv[] = {sleep, seconds, nullptr};
        // No file actions are passed, so the child inherits each descriptor that is not marked
        // close-on-exec. The lock's destructor runs while this child is alive.
        ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    EXPECT_TRUE(free_for_another_program(dir / "helper.lock"));
    // With WNOHANG a result of 0 means the child has not ended, so the lock was free during its
    // life and not because of its death.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child still runs";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

struct FailureCase {
    const char* name;
    std::function<fs::path(const TempDir&)> prepare;  // gives the directory to lock
    int error;
};

TEST(InstanceLock, ADirectoryWithoutAUsableLockFileFailsWithTheSystemsReason) {
    const FailureCase cases[] = {
        {"missing directory", [](const TempDir& dir) { return dir / "missing"; }, ENOENT},
        {"a file for a directory",
         [](const TempDir& dir) {
             std::ofstream(dir / "file") << "x";
             return dir / "file";
         },
         ENOTDIR},
        {"the lock file a symbolic link",
         [](const TempDir& dir) {
             fs::create_directory(dir / "data");
             // The link's target does not exist. An open that followed the link and created the
             // file would leave "elsewhere" behind, which the loop checks for.
             fs::create_symlink(dir / "elsewhere", dir / "data" / "helper.lock");
             return dir / "data";
         },
         ELOOP},
        {"the lock file a directory",
         [](const TempDir& dir) {
             fs::create_directories(dir / "data" / "helper.lock");
             return dir / "data";
         },
         EISDIR},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto lock = InstanceLock::acquire(c.prepare(dir));
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().kind, InstanceLockError::Kind::Io);
        EXPECT_EQ(lock.error().cause.value(), c.error) << lock.error().text();
        EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a link is never followed";
    }
}

TEST(InstanceLock, ALockFileOfAnotherUsersIsNotTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
    TempDir dir;
    const fs::path planted = dir / "helper.lock";
    std::ofstream(planted) << "";
    // Any owner other than this process's user will do. Nobody holds the lock here, so the refusal
    // comes from the ownership alone.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    // Its owner could hold it for as long as they like: the directory is not taken for ours.
    auto lock = InstanceLock::acquire(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, InstanceLockError::Kind::Io);
    EXPECT_EQ(lock.error().cause.value(), EPERM) << lock.error().text();
}

}  // namespace
