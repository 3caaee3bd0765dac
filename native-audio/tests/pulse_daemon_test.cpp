// The tests' private sound server itself: a server process that ends while it starts is named,
// with the end of its own log, so that a failing test shows the cause and not a later symptom.

#include "pulse_daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_dir.h"

namespace {

TEST(PulseDaemonTest, ASessionManagerThatEndsAtStartIsNamedWithTheEndOfItsLog) {
    // A configuration directory without its configuration makes wireplumber give up at once.
    TempDir empty;
    setenv("WIREPLUMBER_CONFIG_DIR", empty.path().c_str(), 1);
    auto started = PulseDaemon::start({.server = PulseDaemon::Server::pipewire});
    unsetenv("WIREPLUMBER_CONFIG_DIR");
    ASSERT_FALSE(started) << "the server started without its session manager";
    // Whatever step it failed at (the PulseAudio server may come up before the session manager
    // is gone), the cause is named.
    EXPECT_NE(started.error().find("wireplumber ended with exit status "), std::string::npos)
        << started.error();
    // Its own words about why.
    EXPECT_NE(started.error().find("wireplumber.conf"), std::string::npos) << started.error();
}

}  // namespace
