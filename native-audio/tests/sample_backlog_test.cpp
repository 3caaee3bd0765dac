/*
 * Checks how SampleBacklog stores, hands out and drops audio frames. The tests fill a backlog with
 * generated PcmBuffers, take frames out through consumeInto and compare the samples and the
 * counters. The difference between heldFrames and availableFrames shows how many consumed frames
 * are still kept, which is how the compaction test sees the moment they are dropped.
 */
#include "sample_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // The second channel sits 0.5 above the first, so swapped or duplicated channels show up in a
    // comparison.
    for (std::uint32_t channel = 0; channel < channels; ++channel)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->floatChannelData(channel)[i] = start + step * i + (channel == 1 ? 0.5f : 0.0f);
    buffer->setFrameLength(frames);
    return buffer;
}

// `frames` frames whose left samples are `value` and right samples `-value`.
SampleBacklog backlogOf(std::uint32_t frames, float value) {
    auto buffer = PcmBuffer::make(AudioFormat(CommonFormat::float32, 48000, 2, false), frames);
    std::fill_n(buffer->floatChannelData(0), frames, value);
    std::fill_n(buffer->floatChannelData(1), frames, -value);
    buffer->setFrameLength(frames);
    SampleBacklog backlog;
    backlog.append(*buffer);
    return backlog;
}

// The next `frames` frames of both channels, as the mixer takes them.
std::pair<std::vector<float>, std::vector<float>> take(SampleBacklog& backlog,
                                                       std::int64_t frames) {
    // Both outputs start at 9.0, a value no test appends, so a frame that consumeInto leaves
    // unwritten cannot pass for a sample or for zero padding.
    std::pair<std::vector<float>, std::vector<float>> out{
        std::vector<float>(static_cast<std::size_t>(frames), 9.0f),
        std::vector<float>(static_cast<std::size_t>(frames), 9.0f)};
    backlog.consumeInto(Frames{frames}, out.first.data(), out.second.data());
    return out;
}

// Consumed but not yet dropped.
std::int64_t consumedHeld(const SampleBacklog& backlog) {
    return (backlog.heldFrames() - backlog.availableFrames()).count();
}

TEST(SampleBacklog, AppendsBothChannelsAndFeedsMonoToBoth) {
    SampleBacklog backlog;
    backlog.append(*ramp(3, 0.0f, 0.1f));
    backlog.append(*ramp(2, 0.7f, 0.1f, 1));

    // Not float channel data: ignored.
    auto ints = PcmBuffer::make(AudioFormat(CommonFormat::int16, 48000, 2, false), 4);
    ints->setFrameLength(4);
    backlog.append(*ints);
    EXPECT_EQ(backlog.availableFrames().count(), 5);
    const auto [left, right] = take(backlog, 5);
    EXPECT_EQ(left, (std::vector<float>{0.0f, 0.1f, 0.2f, 0.7f, 0.8f}));
    // The stereo frames carry the 0.5 offset on the right; the two mono frames repeat the left's
    // 0.7 and 0.8. The comparison is exact, so new ramp values must round to the same floats as
    // the literals.
    EXPECT_EQ(right, (std::vector<float>{0.5f, 0.6f, 0.7f, 0.7f, 0.8f}));
}

TEST(SampleBacklog, ConsumesZeroPaddedFrames) {
    SampleBacklog backlog = backlogOf(4, 0.5f);
    EXPECT_TRUE(take(backlog, 0).first.empty());
    EXPECT_EQ(consumedHeld(backlog), 0);
    EXPECT_EQ(backlog.availableFrames().count(), 4);
    const auto [left, right] = take(backlog, 10);
    // With 4 frames available, a request for 10 yields 4 samples and 6 zeros.
    EXPECT_EQ(left, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(right[3], -0.5f);
    EXPECT_EQ(right[4], 0.0f);
    EXPECT_EQ(backlog.availableFrames().count(), 0);
    EXPECT_EQ(take(backlog, 3).first, (std::vector<float>(3, 0.0f)));
}

TEST(SampleBacklog, CompactsPastTheThresholdOrAtHalf) {
    SampleBacklog large = backlogOf(20000, 0.1f);
    take(large, 4000);
    EXPECT_EQ(consumedHeld(large), 4000);
    EXPECT_EQ(large.heldFrames().count(), 20000);
    take(large, 97);  // 4097 consumed in all
    // 4097 consumed frames are dropped although that is far below half of 20000, leaving 20000 -
    // 4097 = 15903.
    EXPECT_EQ(consumedHeld(large), 0);
    EXPECT_EQ(large.heldFrames().count(), 15903);
    EXPECT_EQ(large.availableFrames().count(), 15903);

    SampleBacklog small = backlogOf(100, 0.1f);
    take(small, 49);
    EXPECT_EQ(consumedHeld(small), 49);
    // 49 of 100 stay held, but the 50th reaches half, so a small backlog compacts long before 4097
    // frames.
    take(small, 1);  // half consumed
    EXPECT_EQ(consumedHeld(small), 0);
    EXPECT_EQ(small.heldFrames().count(), 50);
}

}  // namespace
