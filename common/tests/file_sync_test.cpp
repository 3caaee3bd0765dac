/*
 * Syncs a real file and its folder, then provokes three failures and checks that each comes back
 * as its own system error.
 */
#include "file_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "unique_fd.h"

namespace {

TEST(FileSync, SyncsAFileAndAFolderAndNamesWhatFails) {
    TempDir dir;
    const UniqueFd file(::open((dir / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    EXPECT_TRUE(sync_file_data(file.get()));
    EXPECT_TRUE(sync_directory(dir.path()));

    const auto closed = sync_file_data(-1);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
    const auto missing = sync_directory(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // This path exists but is the plain file made above, so the error differs from that of a
    // missing folder.
    const auto notFolder = sync_directory(dir / "a");
    ASSERT_FALSE(notFolder);
    EXPECT_EQ(notFolder.error(), std::errc::not_a_directory);
}

}  // namespace
