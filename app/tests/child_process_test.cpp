#include "os/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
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

// A child that writes far more to standard error than a pipe holds runs to its end while nobody
// else reads it; the tail keeps its last lines, cut at a line start.
TEST(OutputTail, ReadsWhileTheChildRunsAndKeepsTheLastLines) {
    auto child = ChildProcess::spawn(
        "/bin/sh", {"-c",
                    "head -c 1048576 /dev/zero | tr '\\0' x; printf '\\nsecond\\nlast\\n' >&2; "
                    "head -c 1048576 /dev/zero | tr '\\0' y >&2; printf '\\nend\\n' >&2"});
    ASSERT_TRUE(child) << child.error().message();
    auto tail = OutputTail::start(*child->take_stderr(), 4096);
    ASSERT_TRUE(tail) << tail.error().message();
    auto out = child->take_stdout();
    ASSERT_TRUE(read_to_end(*out));
    auto exited = child->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(exited && *exited) << "the child blocked on its standard error";
    auto text = tail->finish();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "end\n");
}

TEST(OutputTail, OneLongLineIsCutAtACharacterStart) {
    // 3000 two-byte characters, no line end: the cut falls inside one and moves past it.
    auto child = ChildProcess::spawn(
        "/bin/sh", {"-c", "for i in $(seq 3000); do printf '\\303\\251'; done >&2"});
    ASSERT_TRUE(child);
    auto tail = OutputTail::start(*child->take_stderr(), 1001);
    ASSERT_TRUE(tail);
    ASSERT_TRUE(child->wait());
    auto text = tail->finish();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->size(), 1000u);
    EXPECT_EQ(*text, [] {
        std::string e;
        for (int i = 0; i < 500; ++i) e += "\xC3\xA9";
        return e;
    }());
}

TEST(OutputTail, BytesThatAreNotUtf8AnywhereAreAnError) {
    for (const char* script : {"printf 'ok\\377\\nmore\\n' >&2", "printf 'cut \\303' >&2"}) {
        auto child = ChildProcess::spawn("/bin/sh", {"-c", script});
        ASSERT_TRUE(child);
        auto tail = OutputTail::start(*child->take_stderr());
        ASSERT_TRUE(tail);
        ASSERT_TRUE(child->wait());
        auto text = tail->finish();
        ASSERT_FALSE(text) << script;
        EXPECT_EQ(text.error(), StreamErrc::invalid_utf8) << script;
    }
}

TEST(ChildProcess, WaitForGivesNothingWhileTheChildRuns) {
    auto child = ChildProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child);
    auto running = child->wait_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    ASSERT_TRUE(child->kill());
    auto ended = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended && *ended);
    EXPECT_FALSE((*ended)->success());
}

// A child started the way the Codex agent is: found through PATH, in a directory of its own,
// reading the null device, and told apart from an exit by its exit descriptor.
TEST(ChildProcess, SpawnOptionsAndTheExitDescriptor) {
    SpawnOptions options;
    options.stdin_from_null = true;
    options.working_directory = "/usr";
    options.search_path = true;
    auto child = ChildProcess::spawn("sh", {"-c", "pwd; cat; echo end"}, options);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_FALSE(child->take_stdin());
    auto exit = child->exit_descriptor();
    auto out = read_to_end(*child->take_stdout());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "/usr\nend\n");
    if (exit) {
        pollfd exited{exit->get(), POLLIN, 0};
        EXPECT_EQ(::poll(&exited, 1, 20000), 1);
    }
    auto status = child->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());
    EXPECT_FALSE(child->exit_descriptor());  // reaped

    EXPECT_EQ(ChildProcess::spawn("sh", {}).error(), std::errc::no_such_file_or_directory);
}
