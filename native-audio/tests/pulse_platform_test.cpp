// The PulseAudio platform against a private daemon: what it reports of the server, and what its
// two record streams deliver while known tones play.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/audio_platform.h"
#include "platform/serial_queue.h"
#include "pulse_daemon_suite.h"
#include "pulse_sound.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The status that the last test expects alike from the default output lookup, the creation of a
// tap and the start of the engine.
constexpr OSStatus kConnectionRefused = -6;

// Folds a result into one status, so that a single EXPECT_EQ covers both outcomes: a call that
// unexpectedly succeeds reads as kAudioNoError and fails a comparison with an error code.
template <class T>
OSStatus statusOf(const AudioResult<T>& result) {
    return result ? kAudioNoError : result.error();
}

// The device UID and the stream index go together: without a UID neither is set, and the
// description keeps its own defaults for both.
ProcessTapDescription tapNamed(std::string name, std::optional<std::string> deviceUID = {}) {
    ProcessTapDescription description;
    description.name = std::move(name);
    if (deviceUID) {
        description.deviceUID = std::move(deviceUID);
        description.stream = 0;
    }
    return description;
}

// Every call gives the same UID, so two aggregates made from this on one platform would share it.
AggregateDeviceDescription aggregateDevice() {
    AggregateDeviceDescription description;
    description.name = "Nuvelta Helper Capture";
    description.uid = "5F0B2C1E-0000-4000-8000-000000000001";
    return description;
}

/// Interleaved samples of one channel, scaled to [-1, 1).
std::vector<float> channelOf(const std::vector<std::byte>& bytes, const AudioFormat& format,
                             std::uint32_t channel) {
    std::vector<float> samples;
    const std::uint32_t channels = format.channelCount();
    if (format.commonFormat() == CommonFormat::int16) {
        // Starts at the channel's own sample in the first frame and steps by whole frames: channel
        // 1 of a stereo stream is read at bytes 2, 6, 10. A sample cut off at the end is left out.
        // The format must have at least one channel, or the step would be zero.
        for (std::size_t at = 2 * channel; at + 2 <= bytes.size(); at += 2 * channels) {
            std::int16_t sample;
            std::memcpy(&sample, &bytes[at], 2);
            // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
            samples.push_back(float(sample) / 32768.0f);
        }
    } else if (format.commonFormat() == CommonFormat::float32) {
        for (std::size_t at = 4 * channel; at + 4 <= bytes.size(); at += 4 * channels) {
            float sample;
            std::memcpy(&sample, &bytes[at], 4);
            samples.push_back(sample);
        }
    }
    // Any other sample format gives an empty vector instead of misread numbers.
    return samples;
}

/// The bytes that I/O block calls brought, gathered on the callback queue.
struct Collected {
    // Guards both fields below while the callback queue adds to them. Once recordSystemAudio has
    // run to its end, the device is stopped and the queue drained, so the tests then read the
    // fields without it.
    std::mutex mutex;
    std::vector<std::byte> bytes;
    std::size_t calls = 0;

    void add(std::span<const AudioBuffer> input) {
        std::lock_guard lock(mutex);
        ++calls;
        // Only the first buffer is taken, which holds all channels when the stream is interleaved;
        // the list must not be empty.
        const auto* begin = static_cast<const std::byte*>(input[0].data);
        bytes.insert(bytes.end(), begin, begin + input[0].dataByteSize);
    }
    std::size_t callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class PulsePlatformTest : public PulseDaemonSuite {
  protected:
    void SetUp() override {
        // Has to come first, because the directory for the sounds lies inside that of daemon_.
        PulseDaemonSuite::SetUp();
        sounds_ = daemon_->directory() / "sounds";
        fs::create_directories(sounds_);
    }

    /// Records the speakers' monitor through the hardware-layer calls for `duration` while
    /// `tone` plays into the speakers.
    static void recordSystemAudio(AudioPlatform& platform, const fs::path& tone,
                                  std::chrono::milliseconds duration, Collected& collected,
                                  AudioFormat& format) {
        SerialQueue queue("com.nuvelta.helper.audio.tap");
        auto device = platform.defaultOutputDevice();
        ASSERT_TRUE(device);
        auto uid = platform.deviceUID(*device);
        ASSERT_TRUE(uid);
        auto tap = platform.createProcessTap(tapNamed("Weekly sync", *uid));
        ASSERT_TRUE(tap);
        auto aggregate = platform.createAggregateDevice(aggregateDevice());
        ASSERT_TRUE(aggregate);
        auto tapUID = platform.tapUID(*tap);
        ASSERT_TRUE(tapUID);
        // The tap has to be in the list before the format is asked for: an aggregate without one
        // answers with an error instead of a format.
        ASSERT_EQ(platform.setTapList(*aggregate, {*tapUID}), kAudioNoError);
        auto description = platform.inputStreamFormat(*aggregate);
        ASSERT_TRUE(description);
        format = *AudioFormat::fromStreamDescription(*description);
        auto proc = platform.createIOProc(
            *aggregate, queue,
            [&collected](std::span<const AudioBuffer> input) { collected.add(input); });
        ASSERT_TRUE(proc);
        ASSERT_EQ(platform.deviceStart(*aggregate, *proc), kAudioNoError);
        auto player = playInto(PulseDaemon::kSpeakers, tone);
        ASSERT_TRUE(player);
        // The time the player needs to get going counts towards this, so the recording holds
        // somewhat less of the tone than `duration`.
        std::this_thread::sleep_for(duration);
        EXPECT_EQ(platform.deviceStop(*aggregate, *proc), kAudioNoError);
        // The queue runs its blocks in order, so this empty one returns only after the I/O block
        // calls queued before it are done. Without it, a call still waiting could raise the count
        // after it is read.
        queue.sync([] {});
        const std::size_t callsAtStop = collected.callCount();
        // At about one call per 10 ms, a stream that still ran would bring some ten calls in this
        // time; the second drain lets them reach the count.
        std::this_thread::sleep_for(100ms);
        queue.sync([] {});
        EXPECT_EQ(collected.callCount(), callsAtStop) << "I/O block called after the stop";
        EXPECT_EQ(platform.destroyIOProc(*aggregate, *proc), kAudioNoError);
        EXPECT_EQ(platform.destroyAggregateDevice(*aggregate), kAudioNoError);
        EXPECT_EQ(platform.destroyProcessTap(*tap), kAudioNoError);
    }

    fs::path sounds_;
};

TEST_F(PulsePlatformTest, ReportsTheDefaultSinkAndSourceInTheirOwnFormats) {
    auto platform = makeAudioPlatform();
    EXPECT_EQ(platform->microphoneAuthorizationStatus(), kAudioAuthorizationAuthorized);
    EXPECT_TRUE(platform->hasDefaultAudioCaptureDevice());
    auto device = platform->defaultOutputDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(platform->deviceUID(*device).value_or(""), "speakers");

    auto engine = platform->makeAudioEngine();
    // The microphone differs from the speakers in rate and channel count (16000 Hz mono against
    // 44100 Hz stereo), so mixing up the two would show here.
    EXPECT_EQ(engine->inputFormat(0), AudioFormat(CommonFormat::int16, 16000, 1, true));

    auto tap = platform->createProcessTap(tapNamed("Formats"));
    auto aggregate = platform->createAggregateDevice(aggregateDevice());
    ASSERT_TRUE(tap && aggregate);
    EXPECT_EQ(statusOf(platform->inputStreamFormat(*aggregate)), 0x21646576)  // '!dev'
        << "a device without a tap has nothing to record";
    ASSERT_EQ(platform->setTapList(*aggregate, {*platform->tapUID(*tap)}), kAudioNoError);
    auto description = platform->inputStreamFormat(*aggregate);
    ASSERT_TRUE(description);
    EXPECT_EQ(*description, AudioFormat(CommonFormat::int16, 44100, 2, true).streamDescription());
    EXPECT_EQ(platform->setTapList(*aggregate, {"no-such-tap"}), 0x216F626A);  // '!obj'
}

TEST_F(PulsePlatformTest, SystemStreamDeliversWhatTheSpeakersPlay) {
    // Five seconds of tone outlast the 1.5 seconds of recording, so the sound does not run out
    // before the stop.
    ASSERT_TRUE(makeTone(sounds_ / "a440.wav", 440, 5));
    auto platform = makeAudioPlatform();
    Collected collected;
    AudioFormat format;
    recordSystemAudio(*platform, sounds_ / "a440.wav", 1500ms, collected, format);

    ASSERT_EQ(format, AudioFormat(CommonFormat::int16, 44100, 2, true));
    // 1500 ms would bring about 150 calls; a third of that leaves room for a slow start on a
    // loaded machine.
    EXPECT_GT(collected.calls, 50u) << "about one call per 10 ms";
    for (std::uint32_t channel = 0; channel < 2; ++channel) {
        const auto samples = channelOf(collected.bytes, format, channel);
        ASSERT_GT(samples.size(), 44100u);
        EXPECT_GT(toneAmplitude(samples, 44100, 440), 0.05) << "channel " << channel;
        // A frequency that was not played must stay near zero, so noise or garbled samples cannot
        // pass for the tone.
        EXPECT_LT(toneAmplitude(samples, 44100, 1000), 0.01) << "channel " << channel;
    }
}

TEST_F(PulsePlatformTest, MicrophoneDeliversBuffersOfTheTapSizeInItsFormat) {
    ASSERT_TRUE(makeTone(sounds_ / "a1000.wav", 1000, 5, 16000, 1));
    auto platform = makeAudioPlatform();
    auto engine = platform->makeAudioEngine();
    const AudioFormat format = engine->inputFormat(0);
    std::mutex mutex;
    std::vector<std::shared_ptr<PcmBuffer>> buffers;
    // The block uses `mutex` and `buffers` by reference, and both are destroyed before `engine`,
    // so the tap has to be removed before the test body ends.
    engine->installTap(0, 1024, format, [&](std::shared_ptr<PcmBuffer> buffer) {
        std::lock_guard lock(mutex);
        buffers.push_back(std::move(buffer));
    });
    engine->prepare();
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->isRunning());
    auto player = playInto(PulseDaemon::kMicrophoneInput, sounds_ / "a1000.wav");
    ASSERT_TRUE(player);
    std::this_thread::sleep_for(1500ms);
    engine->removeTap(0);
    engine->stop();
    EXPECT_FALSE(engine->isRunning());

    std::lock_guard lock(mutex);
    // 1.5 seconds at 16000 Hz are 24000 frames, or about 23 buffers of 1024.
    ASSERT_GT(buffers.size(), 10u);
    std::vector<std::byte> bytes;
    for (const auto& buffer : buffers) {
        EXPECT_EQ(buffer->format(), format);
        // The last buffer is exempt from the full length, as the stop can come while it is partly
        // filled.
        if (buffer != buffers.back()) {
            EXPECT_EQ(buffer->frameLength(), 1024u);
        }
        const AudioBuffer& data = buffer->audioBufferList()[0];
        const auto* begin = static_cast<const std::byte*>(data.data);
        bytes.insert(bytes.end(), begin, begin + data.dataByteSize);
    }
    const auto samples = channelOf(bytes, format, 0);
    EXPECT_GT(toneAmplitude(samples, 16000, 1000), 0.05);
    EXPECT_LT(toneAmplitude(samples, 16000, 440), 0.01);
}

TEST_F(PulsePlatformTest, SamplesTheCaptureFormatsCannotHoldComeAsFloats) {
    // Has to start before the platform is made, which then finds this daemon instead of the
    // fixture's. `started` keeps it running until the test ends.
    auto started = PulseDaemon::start({.speakersFormat = "s24le", .microphoneFormat = "u8"});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(makeTone(sounds_ / "a440.wav", 440, 5));
    auto platform = makeAudioPlatform();
    // Neither u8 nor s24le is one of the two sample formats used here, int16 and float32; only the
    // sample type changes, while rate and channel count stay the device's own.
    EXPECT_EQ(platform->makeAudioEngine()->inputFormat(0),
              AudioFormat(CommonFormat::float32, 16000, 1, true));

    Collected collected;
    AudioFormat format;
    recordSystemAudio(*platform, sounds_ / "a440.wav", 1000ms, collected, format);
    ASSERT_EQ(format, AudioFormat(CommonFormat::float32, 44100, 2, true));
    EXPECT_GT(toneAmplitude(channelOf(collected.bytes, format, 1), 44100, 440), 0.05);
}

TEST_F(PulsePlatformTest, WithoutASoundServerEveryStepFailsWithTheRefusedConnection) {
    // The fixture's daemon is still there, but the environment no longer leads to it; this must
    // precede makeAudioPlatform so that the platform meets no server from the outset.
    PulseDaemon::exportNoServerEnvironment(daemon_->directory());
    auto platform = makeAudioPlatform();
    EXPECT_FALSE(platform->hasDefaultAudioCaptureDevice());
    EXPECT_EQ(statusOf(platform->defaultOutputDevice()), kConnectionRefused);
    EXPECT_EQ(statusOf(platform->createProcessTap(tapNamed("No server"))), kConnectionRefused);

    auto engine = platform->makeAudioEngine();
    // inputFormat has no error to return, so a missing microphone shows as a format with zero
    // channels; the cause comes only from start().
    EXPECT_EQ(engine->inputFormat(0).channelCount(), 0u);
    auto started = engine->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, kConnectionRefused);
    EXPECT_EQ(started.error().localizedDescription,
              "Could not record from the microphone: Connection refused");
}

}  // namespace
