#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "pulse_daemon.h"

/// Tests that share one private daemon in its default set-up, started for their suite; every
/// test begins pointed at it.
class PulseDaemonSuite : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto started = PulseDaemon::start({});
        ASSERT_TRUE(started) << started.error();
        daemon_ = std::move(*started);
    }
    static void TearDownTestSuite() { daemon_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(daemon_);
        daemon_->exportEnvironment();
    }

    static inline std::unique_ptr<PulseDaemon> daemon_;
};
