#include "sample_backlog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "capture_test_support.h"
#include "platform/pcm_buffer.h"

namespace {

// A buffer in the writer's format (or mono) whose samples are start, start+step, ...
std::shared_ptr<PcmBuffer> ramp(std::uint32_t frames, float start, float step,
                                std::uint32_t channels = 2) {
    auto buffer =
        PcmBuffer::make(AudioFormat(CommonFormat::float32, 48000, channels, false), frames);
    for (std::uint32_t channel = 0; channel < channels; ++channel)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->floatChannelData(channel)[i] = start + step * i + (channel == 1 ? 0.5f : 0.0f);
    buffer->setFrameLength(frames);
    return buffer;
}

SampleBacklog backlogOf(std::size_t frames, float value) {
    SampleBacklog backlog;
    backlog.left.assign(frames, value);
    backlog.right.assign(frames, -value);
    return backlog;
}

TEST(SampleBacklog, AppendsBothChannelsAndFeedsMonoToBoth) {
    SampleBacklog backlog;
    backlog.append(*ramp(3, 0.0f, 0.1f));
    backlog.append(*ramp(2, 0.7f, 0.1f, 1));
    EXPECT_EQ(backlog.left, (std::vector<float>{0.0f, 0.1f, 0.2f, 0.7f, 0.8f}));
    EXPECT_EQ(backlog.right, (std::vector<float>{0.5f, 0.6f, 0.7f, 0.7f, 0.8f}));

    // Not float channel data: ignored.
    auto ints = PcmBuffer::make(AudioFormat(CommonFormat::int16, 48000, 2, false), 4);
    ints->setFrameLength(4);
    backlog.append(*ints);
    EXPECT_EQ(backlog.availableFrames().count(), 5);
}

TEST(SampleBacklog, ConsumesZeroPaddedFrames) {
    SampleBacklog backlog = backlogOf(4, 0.5f);
    EXPECT_TRUE(backlog.consume(Frames{0}).first.empty());
    EXPECT_EQ(backlog.readIndex.count(), 0);
    const auto [left, right] = backlog.consume(Frames{10});
    EXPECT_EQ(left, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(right[3], -0.5f);
    EXPECT_EQ(right[4], 0.0f);
    EXPECT_EQ(backlog.availableFrames().count(), 0);
    EXPECT_EQ(backlog.consume(Frames{3}).first, (std::vector<float>(3, 0.0f)));
}

TEST(SampleBacklog, CompactsPastTheThresholdOrAtHalf) {
    SampleBacklog large = backlogOf(20000, 0.1f);
    large.consume(Frames{4000});
    EXPECT_EQ(large.readIndex.count(), 4000);
    EXPECT_EQ(large.left.size(), 20000U);
    large.consume(Frames{97});  // 4097 consumed in all
    EXPECT_EQ(large.readIndex.count(), 0);
    EXPECT_EQ(large.left.size(), 15903U);
    EXPECT_EQ(large.right.size(), 15903U);

    SampleBacklog small = backlogOf(100, 0.1f);
    small.consume(Frames{49});
    EXPECT_EQ(small.readIndex.count(), 49);
    small.consume(Frames{1});  // half consumed
    EXPECT_EQ(small.readIndex.count(), 0);
    EXPECT_EQ(small.left.size(), 50U);
}

}  // namespace
