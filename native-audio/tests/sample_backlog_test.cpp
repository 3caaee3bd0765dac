#include "sample_backlog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio_tap_session.h"
#include "capture_test_support.h"
#include "pcm_sample.h"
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
    EXPECT_EQ(backlog.availableFrames(), 5);
}

TEST(SampleBacklog, ConsumesZeroPaddedFrames) {
    SampleBacklog backlog = backlogOf(4, 0.5f);
    EXPECT_TRUE(backlog.consume(0).first.empty());
    EXPECT_EQ(backlog.readIndex, 0);
    const auto [left, right] = backlog.consume(10);
    EXPECT_EQ(left, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(right[3], -0.5f);
    EXPECT_EQ(right[4], 0.0f);
    EXPECT_EQ(backlog.availableFrames(), 0);
    EXPECT_EQ(backlog.consume(3).first, (std::vector<float>(3, 0.0f)));
}

TEST(SampleBacklog, CompactsPastTheThresholdOrAtHalf) {
    SampleBacklog large = backlogOf(20000, 0.1f);
    large.consume(4000);
    EXPECT_EQ(large.readIndex, 4000);
    EXPECT_EQ(large.left.size(), 20000U);
    large.consume(97);  // 4097 consumed in all
    EXPECT_EQ(large.readIndex, 0);
    EXPECT_EQ(large.left.size(), 15903U);
    EXPECT_EQ(large.right.size(), 15903U);

    SampleBacklog small = backlogOf(100, 0.1f);
    small.consume(49);
    EXPECT_EQ(small.readIndex, 49);
    small.consume(1);  // half consumed
    EXPECT_EQ(small.readIndex, 0);
    EXPECT_EQ(small.left.size(), 50U);
}

class Mixer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = WaveWriter::init((dir / "mix.wav").string());
        ASSERT_TRUE(opened.has_value());
        writer.emplace(std::move(*opened));
    }
    WavFile finish() {
        EXPECT_TRUE(writer->finalize(0).has_value());
        return readWav(dir / "mix.wav");
    }
    TempDir dir;
    std::optional<WaveWriter> writer;
};

TEST_F(Mixer, ATickWritesAtMost960FramesWithoutWaitingForTheSlowerSource) {
    SampleBacklog system = backlogOf(500, 0.25f);
    SampleBacklog microphone = backlogOf(1200, 0.5f);
    ASSERT_TRUE(AudioTapSession::mixBacklogs(system, microphone, 960, *writer).has_value());
    EXPECT_EQ(system.availableFrames(), 0);
    EXPECT_EQ(microphone.availableFrames(), 240);
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 960U);
    EXPECT_EQ(wav.left[0], pcmSample(0.75f));
    EXPECT_EQ(wav.left[499], pcmSample(0.75f));
    EXPECT_EQ(wav.left[500], pcmSample(0.5f));
    EXPECT_EQ(wav.right[959], pcmSample(-0.5f));
}

TEST_F(Mixer, LimitsSumsToTheUnitRange) {
    SampleBacklog system, microphone;
    system.left = {0.75f, -0.75f, -0.5f, 0.2f, NAN};
    system.right = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    microphone.left = {0.5f, -0.5f, -0.5f, 0.3f};
    microphone.right = {0.0f, 0.0f, 0.0f, 0.0f};
    ASSERT_TRUE(AudioTapSession::mixBacklogs(system, microphone, 960, *writer).has_value());
    const WavFile wav = finish();
    EXPECT_EQ(wav.left,
              (std::vector<std::int16_t>{32767, -32768, -32768, pcmSample(0.2f + 0.3f), 0}));
}

TEST_F(Mixer, OnlyTheMicrophoneDeliveringPassesItThrough) {
    SampleBacklog system;
    SampleBacklog microphone = backlogOf(100, 0.4f);
    ASSERT_TRUE(AudioTapSession::mixBacklogs(system, microphone, 960, *writer).has_value());
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 100U);
    EXPECT_EQ(wav.left[50], pcmSample(0.4f));
    EXPECT_EQ(wav.right[50], pcmSample(-0.4f));
}

TEST_F(Mixer, TheFinalDrainWritesEverythingInOnePass) {
    SampleBacklog system = backlogOf(5000, 0.1f);
    SampleBacklog microphone = backlogOf(3000, 0.2f);
    ASSERT_TRUE(
        AudioTapSession::mixBacklogs(system, microphone, std::nullopt, *writer).has_value());
    EXPECT_EQ(system.availableFrames(), 0);
    EXPECT_EQ(microphone.availableFrames(), 0);
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 5000U);
    EXPECT_EQ(wav.left[2999], pcmSample(0.1f + 0.2f));
    EXPECT_EQ(wav.left[3000], pcmSample(0.1f));
}

TEST_F(Mixer, NothingPendingWritesNothing) {
    SampleBacklog system, microphone;
    ASSERT_TRUE(
        AudioTapSession::mixBacklogs(system, microphone, std::nullopt, *writer).has_value());
    EXPECT_EQ(finish().left.size(), 0U);
}

}  // namespace
