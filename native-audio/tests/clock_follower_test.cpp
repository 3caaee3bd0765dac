#include "clock_follower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "platform/pcm_buffer.h"
#include "sample_backlog.h"

namespace {

using namespace std::chrono_literals;
using Clock = ClockFollower::Clock;

// A source whose device runs `clockRatio` times as fast as the steady clock, handing over
// buffers of `frames` frames late by up to `jitter` (never early), in bursts of `burst` buffers
// at a time, for `hours`. All but the first burst come `lateAfterStart` later still: a busy
// machine serves a stream's start at once, and its pace only after that.
struct Drift {
    const char* name;
    double clockRatio;
    std::uint32_t frames;
    std::chrono::milliseconds jitter;
    int burst;
    double hours;
    std::chrono::milliseconds lateAfterStart{0};
};

void PrintTo(const Drift& drift, std::ostream* out) { *out << drift.name; }

class FollowsTheClock : public ::testing::TestWithParam<Drift> {};

// Where the resampled stream stands against the clock: frames given out / 48000 against the
// capture time of the frames taken in. It starts at 0 and must stay within 10 ms, so two
// sources stay within 20 ms of each other.
TEST_P(FollowsTheClock, AndStaysWithinTenMillisecondsOfItForHours) {
    const Drift drift = GetParam();
    ClockFollower follower;
    SampleBacklog backlog;
    auto buffer = PcmBuffer::make(AudioFormat::standardStereo48k(), drift.frames);
    std::fill_n(buffer->floatChannelData(0), drift.frames, 0.1f);
    std::fill_n(buffer->floatChannelData(1), drift.frames, -0.1f);
    buffer->setFrameLength(drift.frames);
    std::vector<float> left(1 << 16), right(1 << 16);

    std::mt19937 random(7);
    std::uniform_int_distribution<int> late(0, static_cast<int>(drift.jitter.count()));
    const Clock::time_point start{};
    const double rate = 48000 * drift.clockRatio;
    const auto buffers =
        static_cast<std::int64_t>(drift.hours * 3600 * rate / static_cast<double>(drift.frames));
    std::int64_t takenIn = 0;
    std::int64_t givenOut = 0;
    double worst = 0;
    double worstAfterFirstMinute = 0;
    double worstPitch = 0;
    Clock::time_point arrivedAt = start;
    for (std::int64_t index = 0; index < buffers; index += drift.burst) {
        // The burst's last buffer is captured by then, and it arrives late, after the one
        // before it.
        const double captured = static_cast<double>((index + drift.burst) * drift.frames) / rate;
        arrivedAt = std::max(arrivedAt, start +
                                            std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(captured)) +
                                            std::chrono::milliseconds(late(random)) +
                                            (index == 0 ? 0ms : drift.lateAfterStart));
        for (int i = 0; i < drift.burst; ++i) {
            follower.append(*buffer, arrivedAt, backlog);
            takenIn += drift.frames;
        }
        const Frames available = backlog.availableFrames();
        ASSERT_GT(available, Frames{0});
        givenOut += available.count();
        backlog.consumeInto(available, left.data(), right.data());
        const double error =
            static_cast<double>(givenOut) / 48000 - static_cast<double>(takenIn) / rate;
        worst = std::max(worst, std::abs(error));
        if (captured > 60) {
            worstAfterFirstMinute = std::max(worstAfterFirstMinute, std::abs(error));
            worstPitch = std::max(worstPitch, std::abs(follower.ratio() * drift.clockRatio - 1));
        }
        // No hole, no jump: every frame given out is the input's value, resampled.
        ASSERT_NEAR(left[0], 0.1f, 1e-4) << "at " << captured << " s";
        ASSERT_NEAR(right[static_cast<std::size_t>(available.count()) - 1], -0.1f, 1e-4);
    }
    EXPECT_LT(worst, 0.010) << drift.name;
    EXPECT_LT(worstAfterFirstMinute, 0.010) << drift.name;
    // The ratio learnt is the clock's, and the pitch moves around it by less than a cent (6e-4,
    // a tenth of what an ear tells apart).
    EXPECT_NEAR(follower.learntRatio(), 1 / drift.clockRatio, 1e-4) << drift.name;
    EXPECT_LT(worstPitch, 6e-4) << drift.name;
    // Nothing piles up: what it holds back is the filter's half.
    EXPECT_LE(backlog.heldFrames(), Frames{65536});
}

INSTANTIATE_TEST_SUITE_P(
    ClockFollower, FollowsTheClock,
    ::testing::Values(Drift{"fast by 0.1% for eight hours", 1.001, 480, 15ms, 1, 8},
                      Drift{"slow by 0.1% for eight hours", 0.999, 1024, 15ms, 1, 8},
                      Drift{"fast by 100 ppm, late by up to 40 ms", 1.0001, 480, 40ms, 1, 2},
                      Drift{"slow by 100 ppm in bursts of 100 ms", 0.9999, 480, 10ms, 10, 2},
                      Drift{"slow by 0.05% in bursts of a second", 0.9995, 480, 5ms, 100, 1},
                      Drift{"on the clock", 1.0, 1024, 20ms, 1, 2},
                      Drift{"slow by 0.05%, its start served at once, then 15 ms later", 0.9995,
                            480, 10ms, 1, 1, 15ms}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The resampler bends only the pitch the ratio asks for: a tone resampled at a fixed ratio is
// the same tone at the frequency times the ratio, with no click where buffers join.
TEST(VariableResampler, ATonePassesAtTheRatiosFrequencyWithoutAClick) {
    for (const double ratio : {1.001, 0.999, 1.0001}) {
        VariableResampler resampler;
        resampler.setRatio(ratio);
        SampleBacklog backlog;
        const double hz = 1000;
        std::vector<float> in(480);
        std::int64_t frame = 0;
        for (int block = 0; block < 200; ++block) {
            for (auto& sample : in) {
                sample = static_cast<float>(
                    0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000));
                ++frame;
            }
            resampler.process(in.data(), in.data(), std::ssize(in), backlog);
        }
        const Frames out = backlog.availableFrames();
        std::vector<float> left(static_cast<std::size_t>(out.count())), right(left.size());
        backlog.consumeInto(out, left.data(), right.data());
        // Output frame o sits at input position (o + history) / ratio - history... the first
        // output is the first input frame, then 1/ratio input frames per output frame.
        double worst = 0;
        for (std::size_t o = 100; o < left.size(); ++o) {
            const double position = static_cast<double>(o) / ratio;
            const double expected = 0.5 * std::sin(2 * std::numbers::pi * hz * position / 48000);
            worst = std::max(worst, std::abs(left[o] - expected));
        }
        // 60 dB below the tone: no click, no wrong sample.
        EXPECT_LT(worst, 0.5 * 1e-3) << ratio;
    }
}

TEST(VariableResampler, AtRatioOneFromTheStartItPassesSamplesThroughUnchanged) {
    VariableResampler resampler;
    SampleBacklog backlog;
    const std::vector<float> left = {0.1f, -0.2f, 0.3f}, right = {0.4f, 0.5f, -0.6f};
    resampler.process(left.data(), right.data(), 3, backlog);
    ASSERT_EQ(backlog.availableFrames(), Frames{3});
    std::vector<float> outLeft(3), outRight(3);
    backlog.consumeInto(Frames{3}, outLeft.data(), outRight.data());
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(outRight, right);
    EXPECT_EQ(resampler.heldFrames(), 0);
}

// A source that stalled and came back (its samples lost meanwhile) is not bent back into place:
// the follower measures it anew and keeps the ratio it learnt.
TEST(ClockFollower, AJumpInDeliveryIsMeasuredAnewWithoutBendingThePitch) {
    ClockFollower follower;
    SampleBacklog backlog;
    auto buffer = PcmBuffer::make(AudioFormat::standardStereo48k(), 480);
    buffer->setFrameLength(480);
    std::vector<float> left(4096), right(4096);
    const double rate = 48000 * 1.0005;
    const Clock::time_point start{};
    double lost = 0;
    double ratioBefore = 0;
    for (int index = 0; index < 60000; ++index) {
        if (index == 30000) {
            ratioBefore = follower.ratio();
            lost = 2.0;  // two seconds that never came
        }
        const double captured = (index + 1) * 480 / rate + lost;
        follower.append(*buffer,
                        start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(captured)),
                        backlog);
        const Frames available = backlog.availableFrames();
        backlog.consumeInto(available, left.data(), right.data());
        // While the new measurement settles, the ratio stays what was learnt.
        if (index > 30000 && index < 30000 + 200) {
            EXPECT_NEAR(follower.ratio(), ratioBefore, 2e-4);
        }
    }
    EXPECT_NEAR(follower.ratio(), 1 / 1.0005, 5e-6);
}

}  // namespace
