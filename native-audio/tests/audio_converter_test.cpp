/*
 * Checks how source audio becomes 48 kHz stereo and how raw system buffers and stream descriptions
 * are vetted. Most conversion tests feed generated tones through SourceConversion::convert and
 * judge the output by its length, its level at chosen frequencies and its smoothness. A converter
 * slot passed from call to call carries the stream from one chunk to the next, so the chunks of
 * one source share a slot and follow each other in order. The remaining tests hand over hand-made
 * buffer lists or descriptions and compare the exact error texts.
 */
#include "platform/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "source_conversion.h"
#include "synthetic_platform.h"

namespace {

const AudioFormat kTarget = AudioFormat::standardStereo48k();

// `first` is the index of the buffer's first frame in the whole tone, which lets separate buffers
// carry one unbroken wave.
std::shared_ptr<PcmBuffer> tone(const AudioFormat& format, std::uint32_t frames,
                                std::uint64_t first, double hz, double amplitude = 0.5) {
    auto buffer = PcmBuffer::make(format, frames);
    fillTone(buffer->mutableAudioBufferList(), format, frames, first, hz, amplitude);
    buffer->setFrameLength(frames);
    return buffer;
}

// Converts a tone in chunks of `chunk` frames through one converter slot, as a source would.
std::vector<std::vector<float>> convertTone(const AudioFormat& format, std::uint32_t chunk,
                                            std::uint32_t chunks, double hz) {
    std::unique_ptr<AudioConverter> slot;
    std::vector<std::vector<float>> out(2);
    for (std::uint32_t i = 0; i < chunks; ++i) {
        // Chunk i starts at frame i * chunk, so the phase runs on across the seams. The product is
        // taken in 64 bits and cannot wrap for long runs.
        auto converted =
            SourceConversion::convert(tone(format, chunk, std::uint64_t{i} * chunk, hz), slot);
        EXPECT_TRUE(converted.has_value());
        // The failure is already recorded; stopping here keeps the lines below from reading a
        // missing buffer.
        if (!converted) break;
        EXPECT_EQ((*converted)->format(), kTarget);
        for (int channel = 0; channel < 2; ++channel) {
            const float* data = (*converted)->floatChannelData(channel);
            out[channel].insert(out[channel].end(), data, data + (*converted)->frameLength());
        }
    }
    return out;
}

// Correlates the samples with a cosine and a sine at `hz`. Twice the length of the pair's mean is
// the amplitude of a sine at that frequency, whatever its phase. There must be more than `from`
// samples, as the divisor is the difference.
double level(const std::vector<float>& samples, std::size_t from, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000;
    double re = 0, im = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        re += samples[i] * std::cos(w * i);
        im += samples[i] * std::sin(w * i);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(samples.size() - from);
}

TEST(AudioConversion, AsksForTheCeilingOfTheRateRatioTimesTheFrames) {
    // 441 frames at 44.1 kHz last 10 ms, exactly 480 frames at 48 kHz; the expected capacity has
    // one frame more. It is room for the output, not a promise of its length.
    EXPECT_EQ(SourceConversion::convertedCapacity(44100, 441), 481U);
    EXPECT_EQ(SourceConversion::convertedCapacity(16000, 1024), 3072U);
    // Even no input asks for room for one frame.
    EXPECT_EQ(SourceConversion::convertedCapacity(44100, 0), 1U);
    EXPECT_EQ(SourceConversion::convertedCapacity(48000, 960), 960U);
    EXPECT_EQ(SourceConversion::convertedCapacity(0, 441), std::nullopt);
    // The ratio is 48000 / 1e-6 = 4.8e10; times 4,000,000 frames that is 1.92e17, far beyond a
    // 32-bit count.
    EXPECT_EQ(SourceConversion::convertedCapacity(1e-6, 4000000), std::nullopt);
}

TEST(AudioConversion, PassesBuffersInTheTargetFormatThroughUntouched) {
    std::unique_ptr<AudioConverter> slot;
    auto buffer = tone(kTarget, 480, 0, 440);
    auto converted = SourceConversion::convert(buffer, slot);
    ASSERT_TRUE(converted.has_value());
    // The same pointer comes back, so nothing was copied, and the empty slot shows that no
    // converter was made.
    EXPECT_EQ(converted->get(), buffer.get());
    EXPECT_EQ(slot, nullptr);
}

TEST(AudioConversion, ConvertsEverySampleTypeLayoutAndRateKeepingTheTone) {
    struct Case {
        AudioFormat format;
        std::uint32_t chunk;
    };
    const Case cases[] = {
        {AudioFormat(CommonFormat::int16, 44100, 2, true), 441},
        {AudioFormat(CommonFormat::int16, 16000, 1, false), 1024},
        {AudioFormat(CommonFormat::int32, 48000, 2, false), 480},
        {AudioFormat(CommonFormat::float32, 96000, 2, true), 512},
        {AudioFormat(CommonFormat::float32, 22050, 6, false), 300},
        {AudioFormat(CommonFormat::float32, 48000, 2, true), 256},
    };
    for (const Case& c : cases) {
        // The division is cut to whole chunks: 16000 / 1024 = 15.6 gives 15, which is 15360 frames
        // in and 46080 expected out.
        const std::uint32_t chunks =
            static_cast<std::uint32_t>(c.format.sampleRate() / c.chunk);  // ~1 s
        const auto out = convertTone(c.format, c.chunk, chunks, 1000);
        const double expectedFrames = chunks * c.chunk * 48000.0 / c.format.sampleRate();
        // The resampler holds back its filter delay (a few tens of milliseconds), no more.
        EXPECT_LE(static_cast<double>(out[0].size()), expectedFrames + 1) << c.format.sampleRate();
        // 2400 frames are 50 ms at 48 kHz, the most that may still be inside the converter when
        // the input ends.
        EXPECT_GE(static_cast<double>(out[0].size()), expectedFrames - 2400)
            << c.format.sampleRate();
        for (const auto& channel : out) {
            // Both channels carry the tone at its level, and nothing at another frequency.
            EXPECT_NEAR(level(channel, 2000, 1000), 0.5, 0.02) << c.format.sampleRate();
            // 3000 Hz is the third harmonic of the tone, where clipping or other symmetric
            // distortion would show.
            EXPECT_LT(level(channel, 2000, 3000), 0.01) << c.format.sampleRate();
        }
    }
}

TEST(AudioConversion, ConsecutiveBuffersJoinWithoutClicks) {
    // 441-frame chunks at 44.1 kHz: a seam that does not join shows up as a jump far larger than
    // the steepest step of the tone itself.
    const auto out = convertTone(AudioFormat(CommonFormat::int16, 44100, 2, true), 441, 200, 440);
    // A sine's steepest step is its amplitude times its angle per frame, here about 0.029, so a
    // jump of 0.043 or more fails.
    const double steepest = 0.5 * 2 * std::numbers::pi * 440 / 48000;
    // The first 2000 frames are skipped, which leaves the start of the stream out of the check.
    for (std::size_t i = 2000; i < out[0].size(); ++i)
        ASSERT_LT(std::abs(out[0][i] - out[0][i - 1]), steepest * 1.5) << "at frame " << i;
}

TEST(AudioConversion, HoldsBackAFixedDelayThatDoesNotGrow) {
    const AudioFormat format(CommonFormat::int16, 16000, 1, false);
    // Output is three times the input at 16 kHz, so 16 chunks should give 49152 frames; what is
    // missing from that is the delay.
    const double shortRun =
        16 * 1024 * 3.0 - static_cast<double>(convertTone(format, 1024, 16, 440)[0].size());
    const double longRun =
        160 * 1024 * 3.0 - static_cast<double>(convertTone(format, 1024, 160, 440)[0].size());
    // The second run is ten times as long. A loss in each chunk would add up tenfold, while a
    // fixed delay differs by at most one chunk's output, 3072 frames.
    EXPECT_NEAR(longRun, shortRun, 1024 * 3);
}

TEST(AudioConversion, RefusesFormatsItCannotConvert) {
    std::unique_ptr<AudioConverter> slot;
    auto zeroRate = tone(AudioFormat(CommonFormat::float32, 0, 2, false), 16, 0, 440);
    const auto converted = SourceConversion::convert(zeroRate, slot);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(description(converted.error()),
              "Audio format error: Unable to create an AVAudioConverter.");
    EXPECT_EQ(slot, nullptr);
    // The rate and the channel count agree here, so the refusal comes from the formats alone.
    EXPECT_EQ(AudioConverter::create(kTarget, AudioFormat(CommonFormat::int16, 48000, 2, false)),
              nullptr);
}

TEST(SystemBuffers, CountFramesFromTheFirstBuffer) {
    const auto format = AudioFormat::fromStreamDescription(
        AudioFormat(CommonFormat::float32, 48000, 2, true).streamDescription());
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->streamDescription().bytesPerFrame, 8U);
    // Interleaved stereo floats take 8 bytes a frame and a partial frame is dropped: 1001 / 8
    // gives 125, and 7 / 8 gives 0.
    for (const auto& [bytes, frames] :
         {std::pair{1000U, 125U}, std::pair{1001U, 125U}, std::pair{7U, 0U}}) {
        const AudioBuffer list[] = {{2, bytes, nullptr}};
        EXPECT_EQ(SourceConversion::frameCount(list, *format), frames);
    }
    StreamDescription broken = format->streamDescription();
    broken.bytesPerFrame = 0;
    const AudioBuffer list[] = {{2, 1000, nullptr}};
    // A description with zero bytes per frame still makes a format; the error comes when frames
    // are counted.
    const auto counted =
        SourceConversion::frameCount(list, *AudioFormat::fromStreamDescription(broken));
    ASSERT_FALSE(counted.has_value());
    EXPECT_EQ(description(counted.error()),
              "Audio format error: The aggregate device reported zero bytes per frame.");
}

TEST(SystemBuffers, CopiesTheCallbackAndRefusesBadLists) {
    const AudioFormat planar(CommonFormat::float32, 48000, 2, false);
    std::vector<float> left(100, 0.25f), right(100, -0.25f);
    const AudioBuffer good[] = {{1, 400, left.data()}, {1, 400, right.data()}};
    std::unique_ptr<AudioConverter> slot;
    auto owned = SourceConversion::makeOwnedSystemBuffer(good, planar, slot);
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ((*owned)->frameLength(), 100U);
    EXPECT_EQ((*owned)->floatChannelData(1)[99], -0.25f);
    // The samples must be a copy, as the callback's memory is not the session's to keep.
    EXPECT_NE((*owned)->floatChannelData(0), left.data());

    struct Case {
        std::vector<AudioBuffer> list;
        std::string detail;
    };
    // The first buffer sets the size: 400 bytes are 100 frames, so the 403 bytes of the last
    // case's second buffer do not fit.
    const Case cases[] = {
        {{{1, 0, left.data()}, {1, 0, right.data()}},
         "The system tap callback reported zero frames."},
        {{{1, 400, left.data()}}, "Unexpected AudioBufferList layout from the system tap."},
        {{{1, 400, nullptr}, {1, 400, right.data()}},
         "System tap buffer data was unexpectedly nil."},
        {{{1, 400, left.data()}, {1, 403, right.data()}},
         "Owned system buffer was smaller than the callback payload."},
    };
    for (const Case& c : cases) {
        const auto refused = SourceConversion::makeOwnedSystemBuffer(c.list, planar, slot);
        ASSERT_FALSE(refused.has_value()) << c.detail;
        EXPECT_EQ(description(refused.error()), "Audio format error: " + c.detail);
    }
}

TEST(StreamDescriptions, MakeFormatsOnlyOfLinearPcmItCanHold) {
    StreamDescription d = AudioFormat(CommonFormat::int16, 44100, 2, true).streamDescription();
    EXPECT_TRUE(AudioFormat::fromStreamDescription(d).has_value());
    using Breakage = void (*)(StreamDescription&);
    // Each change is made to a fresh copy, so one broken field alone causes the refusal. NaN needs
    // its own case because every ordered comparison with it is false, and a test for a rate at or
    // below zero would miss it.
    for (Breakage broken : std::initializer_list<Breakage>{
             [](StreamDescription& s) { s.formatID = 0x61616320; },
             [](StreamDescription& s) { s.bitsPerChannel = 24; },
             [](StreamDescription& s) { s.channelsPerFrame = 0; },
             [](StreamDescription& s) { s.sampleRate = 0; },
             [](StreamDescription& s) { s.sampleRate = NAN; },
             [](StreamDescription& s) { s.formatFlags |= kAudioFormatFlagIsBigEndian; }}) {
        StreamDescription copy = d;
        broken(copy);
        EXPECT_FALSE(AudioFormat::fromStreamDescription(copy).has_value());
    }
}

}  // namespace
