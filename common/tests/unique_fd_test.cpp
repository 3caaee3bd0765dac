/*
 * Closes real descriptors of /dev/null through the owner, once with success and once with a
 * failure.
 */
#include "unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(UniqueFd, CloseReportsItsErrorAndLeavesTheOwnerEmpty) {
    UniqueFd file(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file);
    EXPECT_TRUE(file.close()) << "nothing left to close";

    // A descriptor that something else closed behind the owner's back.
    UniqueFd stale(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(stale);
    ::close(stale.get());
    // Nothing was opened since, so the number is still unused and the system answers EBADF.
    const auto closed = stale.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
    EXPECT_FALSE(stale);
}

}  // namespace
