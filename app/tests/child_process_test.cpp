#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

// A descriptor the parent opened without close-on-exec (as the run time's sockets are) must not
// reach the child: an inherited API listener would keep the port taken after the helper exits.
TEST(ChildProcess, TheChildGetsOnlyItsThreeStandardStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "ls /proc/self/fd"});
    ::close(leaked);
    ASSERT_TRUE(child) << child.error().message();
    auto out = child->take_stdout();
    ASSERT_TRUE(out);
    auto listing = read_to_end(*out);
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_TRUE(child->wait());
    // 0, 1, 2 and the descriptor ls reads the directory through; an inherited one makes five.
    std::size_t entries = 0;
    for (char c : *listing) entries += c == '\n';
    EXPECT_LE(entries, 4u) << *listing;
}
