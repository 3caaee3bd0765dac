#include "source_mixer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture_test_support.h"
#include "pcm_sample.h"
#include "platform/pcm_buffer.h"

namespace {

using namespace std::chrono_literals;
using Source = SourceMixer::Source;

// A buffer in the writer's format with the given samples per channel.
std::shared_ptr<PcmBuffer> samples(const std::vector<float>& left,
                                   const std::vector<float>& right) {
    const auto frames = static_cast<std::uint32_t>(left.size());
    auto buffer = PcmBuffer::make(AudioFormat::standardStereo48k(), frames);
    std::copy(left.begin(), left.end(), buffer->floatChannelData(0));
    std::copy(right.begin(), right.end(), buffer->floatChannelData(1));
    buffer->setFrameLength(frames);
    return buffer;
}

// `frames` frames of `value` on the left and `-value` on the right.
std::shared_ptr<PcmBuffer> constant(std::size_t frames, float value) {
    return samples(std::vector<float>(frames, value), std::vector<float>(frames, -value));
}

class Mixer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = WaveWriter::init((dir / "mix.wav").string());
        ASSERT_TRUE(opened.has_value());
        writer.emplace(std::move(*opened));
    }
    void append(Source source, std::size_t frames, float value) {
        mixer.append(source, *constant(frames, value));
    }
    // A tick `offset` after the first one.
    void tick(std::chrono::milliseconds offset) {
        ASSERT_TRUE(mixer.tick(*writer, start + offset).has_value());
    }
    // What the ticks and the drain wrote so far, read back from the finished file.
    WavFile finish() {
        EXPECT_TRUE(writer->finalize(0s).has_value());
        return readWav(dir / "mix.wav");
    }
    std::size_t written() const { return static_cast<std::size_t>(writer->frameCount().count()); }

    TempDir dir;
    std::optional<WaveWriter> writer;
    SourceMixer mixer;
    const SourceMixer::Clock::time_point start = SourceMixer::Clock::now();
};

TEST_F(Mixer, ATickWritesWhatBothSourcesHoldAndTheSourceWithMoreKeepsTheRest) {
    append(Source::system, 500, 0.25f);
    append(Source::microphone, 1200, 0.5f);
    tick(0ms);
    append(Source::system, 700, 0.125f);
    tick(20ms);
    tick(40ms);  // both are empty
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 1200U);
    EXPECT_EQ(wav.left[0], pcmSample(0.75f));
    EXPECT_EQ(wav.left[499], pcmSample(0.75f));
    // The microphone's kept frames go with the system's next ones.
    EXPECT_EQ(wav.left[500], pcmSample(0.625f));
    EXPECT_EQ(wav.right[1199], pcmSample(-0.625f));
}

TEST_F(Mixer, ATickWritesAtMost960Frames) {
    append(Source::system, 5000, 0.1f);
    append(Source::microphone, 3000, 0.2f);
    tick(0ms);
    EXPECT_EQ(written(), 960U);
    tick(20ms);
    EXPECT_EQ(written(), 1920U);
}

TEST_F(Mixer, WhatStaysWaitingBeyondTwoTicksForASecondIsWritten) {
    // 3000 frames of each came at once; then each delivers a tick's worth per tick.
    append(Source::system, 3000, 0.25f);
    append(Source::microphone, 3000, 0.5f);
    std::vector<std::size_t> writtenAt;
    for (int at = 0; at <= 1200; at += 20) {
        append(Source::system, 960, 0.25f);
        append(Source::microphone, 960, 0.5f);
        tick(std::chrono::milliseconds(at));
        writtenAt.push_back(written());
    }
    // A tick's worth per tick for a second, then all but a tick's worth at once, and from then
    // on no more waits than two ticks' worth.
    EXPECT_EQ(writtenAt[980 / 20], 50 * 960U);
    EXPECT_EQ(writtenAt[1000 / 20], 50 * 960U + 3000);
    EXPECT_EQ(writtenAt[1200 / 20], 60 * 960U + 3000);
    const WavFile wav = finish();
    for (std::size_t i = 0; i < wav.left.size(); ++i)
        ASSERT_EQ(wav.left[i], pcmSample(0.75f)) << "frame " << i;
}

TEST_F(Mixer, ALateSourceIsWaitedForUntilTheStallLimit) {
    // The microphone delivers 20 ms at every tick; the system audio nothing until 400 ms.
    std::vector<std::size_t> writtenAt;
    for (int at = 0; at <= 500; at += 20) {
        append(Source::microphone, 960, 0.5f);
        if (at == 400) append(Source::system, 480, 0.25f);
        tick(std::chrono::milliseconds(at));
        writtenAt.push_back(written());
    }
    // Nothing while the system audio is only late (up to 300 ms after the first tick).
    EXPECT_EQ(writtenAt[300 / 20], 0U);
    // Stalled past the limit: the microphone alone, at most a tick's worth per tick.
    EXPECT_EQ(writtenAt[320 / 20], 960U);
    EXPECT_EQ(writtenAt[380 / 20], 4 * 960U);
    // Back: waited for again, 480 frames mixed, nothing more until it delivers again.
    EXPECT_EQ(writtenAt[400 / 20], 4 * 960U + 480);
    EXPECT_EQ(writtenAt[500 / 20], 4 * 960U + 480);
    const WavFile wav = finish();
    EXPECT_EQ(wav.left[0], pcmSample(0.5f)) << "the microphone unchanged";
    EXPECT_EQ(wav.right[0], pcmSample(-0.5f));
    EXPECT_EQ(wav.left[4 * 960], pcmSample(0.75f));
}

TEST_F(Mixer, AStalledSourceIsPaddedOnlyOnceItsLeftoversAreWritten) {
    // The system audio delivers 2000 frames once; the microphone 480 frames at every tick.
    append(Source::system, 2000, 0.25f);
    for (int at = 0; at <= 600; at += 20) {
        append(Source::microphone, 480, 0.5f);
        tick(std::chrono::milliseconds(at));
    }
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 31 * 480U);
    // The microphone is never padded: every frame holds it, the first 2000 with the system's.
    for (std::size_t i = 0; i < wav.left.size(); ++i)
        ASSERT_EQ(wav.left[i], pcmSample(i < 2000 ? 0.75f : 0.5f)) << "frame " << i;
}

TEST_F(Mixer, WhenBothSourcesStallWhatIsLeftIsWrittenPadded) {
    append(Source::system, 3000, 0.25f);
    append(Source::microphone, 900, 0.5f);
    tick(0ms);
    EXPECT_EQ(written(), 900U);
    tick(300ms);
    EXPECT_EQ(written(), 900U) << "neither stalled yet";
    tick(320ms);
    tick(340ms);
    tick(360ms);
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 3000U);
    EXPECT_EQ(wav.left[899], pcmSample(0.75f));
    EXPECT_EQ(wav.left[900], pcmSample(0.25f));
}

TEST_F(Mixer, LimitsSumsToTheUnitRange) {
    mixer.append(Source::system, *samples({0.75f, -0.75f, -0.5f, 0.2f, NAN}, {0, 0, 0, 0, 0}));
    mixer.append(Source::microphone, *samples({0.5f, -0.5f, -0.5f, 0.3f, 0}, {0, 0, 0, 0, 0}));
    tick(0ms);
    const WavFile wav = finish();
    EXPECT_EQ(wav.left,
              (std::vector<std::int16_t>{32767, -32768, -32768, pcmSample(0.2f + 0.3f), 0}));
}

TEST_F(Mixer, TheFinalDrainWritesEverythingInOnePass) {
    append(Source::system, 5000, 0.1f);
    append(Source::microphone, 3000, 0.2f);
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 5000U);
    EXPECT_EQ(wav.left[2999], pcmSample(0.1f + 0.2f));
    EXPECT_EQ(wav.left[3000], pcmSample(0.1f));
}

TEST_F(Mixer, NothingPendingOrClearedWritesNothing) {
    tick(0ms);
    tick(1000ms);
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    append(Source::system, 100, 0.1f);
    append(Source::microphone, 100, 0.1f);
    mixer.clear();
    tick(1020ms);
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    EXPECT_EQ(finish().left.size(), 0U);
}

}  // namespace

// The sources went away and were set up anew: each one's first buffer lands where the clock says
// its first sample was captured, measured from the gap's start, with silence before it.
TEST_F(Mixer, AGapIsSilenceOfItsLengthOnTheClockAndEachSourceComesBackAtItsTime) {
    append(Source::system, 960, 0.25f);
    append(Source::microphone, 960, 0.125f);
    tick(20ms);
    ASSERT_EQ(written(), 960u);
    // The sources go 100 ms later; what each still had is written before the gap.
    append(Source::system, 480, 0.25f);
    mixer.interrupt(start + 100ms);
    mixer.interrupt(start + 100ms);
    ASSERT_TRUE(mixer.reopen(*writer).has_value());
    EXPECT_EQ(written(), 1440u);
    // The microphone's first buffer (10 ms) arrives 1.51 s after the gap began: its first sample
    // was captured 1.5 s after it. The system's (20 ms) arrives 0.3 s later still.
    mixer.append(Source::microphone, *constant(480, 0.125f), start + 1610ms);
    tick(1620ms);
    EXPECT_EQ(written(), 1440u + 72000u) << "the microphone's gap is written at once";
    mixer.append(Source::system, *constant(960, 0.25f), start + 1920ms);
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    const WavFile wav = finish();
    ASSERT_EQ(wav.left.size(), 1440u + 72000u + 14400u + 960u);
    const auto at = [&](std::size_t frame) { return float(wav.left[frame]) / 32768.0f; };
    EXPECT_NEAR(at(1439), 0.25f, 1e-3);
    EXPECT_EQ(wav.left[1440], 0);
    EXPECT_EQ(wav.left[1440 + 71999], 0);
    // The microphone alone, then silence, then the system at its place 0.3 s later.
    EXPECT_NEAR(at(1440 + 72000), 0.125f, 1e-3);
    EXPECT_NEAR(at(1440 + 72479), 0.125f, 1e-3);
    EXPECT_EQ(wav.left[1440 + 72480], 0);
    EXPECT_NEAR(at(1440 + 72000 + 14400), 0.25f, 1e-3);
    EXPECT_NEAR(at(wav.left.size() - 1), 0.25f, 1e-3);
}

// A set-up that failed leaves the gap open from its start: the time it took is silence in the
// file, whether it delivered nothing or one source only (which then stands at its time).
TEST_F(Mixer, AFailedSetUpThatDeliveredNothingKeepsTheGapFromItsStart) {
    ASSERT_TRUE(mixer.reopen(*writer).has_value());
    append(Source::system, 480, 0.25f);
    append(Source::microphone, 480, 0.25f);
    tick(20ms);
    EXPECT_EQ(written(), 480u);
    mixer.interrupt(start + 30ms);
    mixer.interrupt(start + 1030ms);
    ASSERT_TRUE(mixer.reopen(*writer).has_value());
    mixer.append(Source::system, *constant(480, 0.25f), start + 1040ms);
    mixer.append(Source::microphone, *constant(480, 0.25f), start + 1040ms);
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    EXPECT_EQ(written(), 480u + 48000u + 480u) << "the sources came back 1 s into the gap";
}

TEST_F(Mixer, AFailedSetUpThatDeliveredOneSourceKeepsTheGapFromItsStart) {
    append(Source::system, 480, 0.25f);
    append(Source::microphone, 480, 0.25f);
    tick(20ms);
    mixer.interrupt(start + 30ms);
    ASSERT_TRUE(mixer.reopen(*writer).has_value());
    // The microphone's first sample was captured 490 ms into the gap; the system never came.
    mixer.append(Source::microphone, *constant(480, 0.125f), start + 530ms);
    mixer.interrupt(start + 600ms);
    ASSERT_TRUE(mixer.reopen(*writer).has_value());
    mixer.append(Source::system, *constant(480, 0.25f), start + 1040ms);
    mixer.append(Source::microphone, *constant(480, 0.25f), start + 1040ms);
    ASSERT_TRUE(mixer.drain(*writer).has_value());
    EXPECT_EQ(written(), 480u + 48000u + 480u) << "the sources came back 1 s into the gap";
    const WavFile wav = finish();
    EXPECT_EQ(wav.left[480 + 23519], 0);
    EXPECT_NEAR(float(wav.left[480 + 23520]) / 32768.0f, 0.125f, 1e-3);
    EXPECT_EQ(wav.left[480 + 24000], 0);
}
