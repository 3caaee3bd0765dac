/*
 * Runs the private file functions against real files in temporary directories and checks modes,
 * contents and error texts. The hostile cases put something at the very path a function is about
 * to use, often as a second user, and then check both the refusal and that nothing was written or
 * changed. Those tests are skipped when no second user is available. Tests that set the umask to 0
 * do so to leave the mode entirely to the function under test.
 */
#include "private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "other_user.h"
#include "scoped_umask.h"
#include "temp_dir.h"
#include "write_all.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, as an empty file does.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, closed at the end of its statement, so the text is written before the
// mode changes. The chmod sets the mode exactly, whatever the umask took away at creation.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// An empty variable counts as an unset one: rows two and three give the same folder. In the last
// two rows the user's number becomes part of the name, 1000 giving "/tmp/nuvelta-1000".
TEST(UserTemporaryDirectory, IsTmpdirThenTheRuntimeDirectoryThenAFolderOfTheUsersOwn) {
    const std::pair<TemporaryDirectoryEnv, std::string> cases[] = {
        {{"/t", "/run/user/1000", 1000}, "/t"},
        {{"", "/run/user/1000", 1000}, "/run/user/1000"},
        {{std::nullopt, "/run/user/1000", 1000}, "/run/user/1000"},
        {{"", "", 1000}, "/tmp/nuvelta-1000"},
        {{std::nullopt, std::nullopt, 0}, "/tmp/nuvelta-0"},
    };
    for (const auto& [env, expected] : cases) {
        EXPECT_EQ(user_temporary_directory_for(env).string(), expected)
            << env.tmpdir.value_or("<unset>") << " " << env.xdg_runtime_dir.value_or("<unset>");
    }
}

TEST(UserTemporaryDirectory, TheFolderInTheSharedDirectoryIsMadeForTheUserAlone) {
    const ScopedUmask umask(022);
    TempDir dir;
    const fs::path shared = make_shared_directory(dir.path(), "tmp");
    const TemporaryDirectoryEnv env{std::nullopt, std::nullopt, ::geteuid()};
    const fs::path expected = shared / ("nuvelta-" + std::to_string(::geteuid()));
    auto made = user_temporary_directory(env, shared);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, expected);
    EXPECT_EQ(permission_bits(expected), "0700");
    // The folder now exists from the first call; as the user's own with mode 0700 it is accepted
    // again.
    auto again = user_temporary_directory(env, shared);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, expected);

    // A folder the environment names is the user's choice.
    ::chmod(shared.c_str(), 0777);
    // The named folder is accepted although everyone may write to it, a mode for which the
    // fallback folder is refused in the next test. The shared directory passed here is "/none", so
    // a result built from it would not match.
    auto named = user_temporary_directory({shared.string(), std::nullopt, ::geteuid()}, "/none");
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_EQ(*named, shared);
}

TEST(UserTemporaryDirectory, AFolderThatIsNotTheUsersAloneIsRefused) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"made by another user first",
         [](const fs::path& folder) {
             ASSERT_EQ(run_as_other_user([&] { return ::mkdir(folder.c_str(), 0700); }), 0);
         },
         " belongs to another user"},
        {"a link to a folder of the user's",
         [](const fs::path& folder) {
             // The folder's path is dir/tmp/nuvelta-<uid>, so two parents up is dir and the target
             // becomes dir/mine. The link's "../mine" is resolved from dir/tmp, where the link
             // stands, and leads to the same place.
             fs::create_directory(folder.parent_path().parent_path() / "mine");
             fs::create_directory_symlink("../mine", folder);
         },
         " is a symbolic link"},
        {"the user's, open to everyone's writing",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
         },
         " is writable by other users"},
        {"a file", [](const fs::path& folder) { write_file(folder, "x", 0600); },
         " is not a directory"},
    };
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that what one case planted is not in the way of the
        // next.
        TempDir dir;
        const fs::path shared = make_shared_directory(dir.path(), "tmp");
        const fs::path folder = shared / ("nuvelta-" + std::to_string(::geteuid()));
        c.plant(folder);
        auto refused = user_temporary_directory({std::nullopt, std::nullopt, ::geteuid()}, shared);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), folder.string() + c.reason);
        EXPECT_EQ(refused.error().path, folder);
    }
}

// A failure of the system reads as the path, a colon and the system's message, while a refusal by
// the function's own rules reads as the path followed by " is ..." or " belongs ...".
TEST(CheckPrivateDirectory, AMissingFolderIsNamedWithTheSystemsReason) {
    TempDir dir;
    auto missing = check_private_directory(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), (dir / "none").string() + ": No such file or directory");
}

TEST(AppendToPrivateFile, MakesTheFileForTheUserAloneAndAppends) {
    const ScopedUmask umask(0);
    TempDir dir;
    const fs::path log = dir / "a.log";
    // The first call has to create the file and the second has to open the existing one without
    // truncating it.
    ASSERT_TRUE(append_to_private_file(log, "one\n"));
    ASSERT_TRUE(append_to_private_file(log, "two\n"));
    EXPECT_EQ(read_file(log), "one\ntwo\n");
    EXPECT_EQ(permission_bits(log), "0600");

    // One from before, readable by everyone, is closed first.
    write_file(dir / "old.log", "old\n", 0644);
    ASSERT_TRUE(append_to_private_file(dir / "old.log", "new\n"));
    EXPECT_EQ(read_file(dir / "old.log"), "old\nnew\n");
    EXPECT_EQ(permission_bits(dir / "old.log"), "0600");
}

TEST(AppendToPrivateFile, WritesNothingThroughWhatIsNotTheUsersAlone) {
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    struct Case {
        std::string name;
        std::function<int(const fs::path& log)> plant;  // run as the other user
        std::string reason;
    };
    TempDir dir;
    const fs::path mine = dir / "profile";
    write_file(mine, "mine\n", 0644);
    // Where the system guards shared folders (fs.protected_regular, fs.protected_fifos) it
    // refuses to open the planted file itself.
    const std::string guarded = ": Permission denied";
    // Reasons that begin with a colon are the system's words for an open that failed; the others
    // are findings about what was there. The pipe has no reader, so opening it for writing without
    // waiting fails with ENXIO, "No such device or address"; an open that waited would hang the
    // test.
    const Case cases[] = {
        {"a link to a file of the user's",
         [&](const fs::path& log) { return ::symlink(mine.c_str(), log.c_str()); },
         " is a symbolic link"},
        {"a file of theirs that everyone may write",
         [](const fs::path& log) {
             write_file(log, "theirs\n", 0666);
             return 0;
         },
         " belongs to another user"},
        {"a pipe of theirs", [](const fs::path& log) { return ::mkfifo(log.c_str(), 0666); },
         ": No such device or address"},
        {"a folder of theirs", [](const fs::path& log) { return ::mkdir(log.c_str(), 0777); },
         ": Is a directory"},
    };
    const fs::path shared = make_shared_directory(dir.path(), "tmp");
    const fs::path log = shared / "a.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case planted; in the first round there is nothing to remove,
        // which is no error. Removing a link leaves its target alone.
        fs::remove(log);
        ASSERT_EQ(run_as_other_user([&] { return c.plant(log); }), 0);
        // is_regular_file follows links, so in the link case this reads the user's own file. The
        // pipe and the folder are left out: reading a pipe without a writer would block.
        const auto before = fs::is_regular_file(log) ? read_file(log) : "";
        auto refused = append_to_private_file(log, "secret\n");
        ASSERT_FALSE(refused);
        const std::string text = refused.error().text();
        // Either text passes, because whether the system itself refuses the open depends on its
        // settings.
        EXPECT_TRUE(text == log.string() + c.reason || text == log.string() + guarded) << text;
        if (fs::is_regular_file(log)) {
            EXPECT_EQ(read_file(log), before);
        }
    }
    EXPECT_EQ(read_file(mine), "mine\n");

    // Nor through a file of the user's own that others may write.
    fs::remove(log);
    // The owner is right this time, so only the mode 0666 can be the reason for the refusal.
    write_file(log, "", 0666);
    auto open = append_to_private_file(log, "secret\n");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().text(), log.string() + " is writable by other users");
    EXPECT_EQ(read_file(log), "");
}

TEST(RestrictToOwner, ClosesTheUsersFilesAndFoldersAndNothingElse) {
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    TempDir dir;
    const fs::path shared = make_shared_directory(dir.path(), "tmp");
    write_file(dir / "file", "x", 0664);
    fs::create_directory(dir / "folder");
    ::chmod((dir / "folder").c_str(), 0755);
    write_file(dir / "target", "x", 0644);
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_EQ(run_as_other_user([&] {
                  write_file(shared / "theirs", "x", 0644);
                  return 0;
              }),
              0);

    // The link and the missing path are passed too: the first must not lead the change on to its
    // target, and the second must simply do nothing.
    for (const char* name : {"file", "folder", "link", "missing"}) restrict_to_owner(dir / name);
    restrict_to_owner(shared / "theirs");
    // Group and others lose all access: 0664 becomes 0600, while the folder goes from 0755 to
    // 0700, keeping the owner's execute bit that entering it needs.
    EXPECT_EQ(permission_bits(dir / "file"), "0600");
    EXPECT_EQ(permission_bits(dir / "folder"), "0700");
    EXPECT_EQ(permission_bits(dir / "target"), "0644");
    // The second user needs root, and root could change this mode, so the unchanged 0644 shows
    // that ownership is respected.
    EXPECT_EQ(permission_bits(shared / "theirs"), "0644");
}

TEST(CreatePrivateFile, MakesANewFileForTheUserAloneAndNeverReplacesOrFollows) {
    const ScopedUmask umask(0);
    TempDir dir;
    auto made = create_private_file(dir / "new.wav");
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(write_all(*made, "RIFF"));
    // The descriptor is still open here; write_all has no buffer of its own, so the bytes can be
    // read back at once.
    EXPECT_EQ(read_file(dir / "new.wav"), "RIFF");
    EXPECT_EQ(permission_bits(dir / "new.wav"), "0600");

    // Whatever is at the path stays as it is: a file, or a link and the file it points to.
    write_file(dir / "target", "keep", 0644);
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    // Exclusive creation reports a symbolic link as existing wherever it points, even to nothing,
    // so one error fits all three names.
    for (const char* name : {"new.wav", "link", "dangling"}) {
        auto refused = create_private_file(dir / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), std::errc::file_exists) << name;
    }
    EXPECT_EQ(read_file(dir / "new.wav"), "RIFF");
    EXPECT_EQ(read_file(dir / "target"), "keep");
    EXPECT_EQ(permission_bits(dir / "target"), "0644");
    EXPECT_FALSE(fs::exists(dir / "missing")) << "a dangling link makes no file where it points";
}

TEST(CreatePrivateDirectories, MakesTheMissingFolders0700AndLeavesTheOthers) {
    const ScopedUmask umask(0);
    TempDir dir;
    fs::create_directory(dir / "a");
    ::chmod((dir / "a").c_str(), 0755);
    // The trailing slash leaves an empty last part in the path, which must not fail as one more
    // folder to make. Of the three folders only "a" is there beforehand, and it keeps its 0755.
    ASSERT_TRUE(create_private_directories(dir / "a" / "b" / "c/"));
    EXPECT_EQ(permission_bits(dir / "a"), "0755");
    EXPECT_EQ(permission_bits(dir / "a" / "b"), "0700");
    EXPECT_EQ(permission_bits(dir / "a" / "b" / "c"), "0700");
    // A path that is already complete is a success, not an "exists" error.
    ASSERT_TRUE(create_private_directories(dir / "a" / "b"));

    write_file(dir / "file", "x", 0600);
    // A plain file stands where a parent folder is needed, so nothing can be made below it.
    auto blocked = create_private_directories(dir / "file" / "d");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

}  // namespace
