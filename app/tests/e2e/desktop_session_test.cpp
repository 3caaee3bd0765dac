// The tests' desktop session cleans up after itself like a desktop that logs out: its X server
// ends on its own, taking its lock and socket with it, also on a busy machine, where xvfb-run is
// gone while its X server still shuts down. Killed then, the server left both behind, and a day
// of test runs left display numbers by the thousand taken in /tmp.

#include "support/desktop_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

TEST(DesktopSessionTest, ADroppedSessionLeavesNoDisplayBehind) {
    std::optional<DesktopSession> session(std::in_place);
    const std::string number = session->display().substr(session->display().find(':') + 1);
    const fs::path lock = "/tmp/.X" + number + "-lock";
    const fs::path socket = "/tmp/.X11-unix/X" + number;
    ASSERT_TRUE(fs::exists(lock));
    session.reset();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(socket));
}
