#pragma once

// A synthetic audio platform for tests: a system source and a microphone that deliver tones of
// known frequency in a chosen format, buffer size and pace, with injectable faults. Every call
// the session makes is written to an event list (and, when configured, to a file), so tests can
// check what set-up created and what tear-down removed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_platform.h"

/// One tone source.
struct SyntheticSource {
    CommonFormat sampleType = CommonFormat::float32;
    double sampleRate = 48000;
    std::uint32_t channels = 2;
    bool interleaved = false;
    double toneHz = 440;
    double amplitude = 0.25;
    std::uint32_t framesPerBuffer = 480;
    /// How fast its device's clock runs against the steady clock (1.001: 0.1% fast).
    double clockRatio = 1;
    /// Markers: every `markerInterval` seconds of the steady clock (counted from the platform's
    /// making), `kMarkerSeconds` of a tone of `markerHz` in place of the source's tone. The
    /// sources' markers come at the same instants; 0 for none.
    double markerInterval = 0;
    double markerHz = 0;

    static constexpr double kMarkerSeconds = 0.04;
    AudioFormat format() const;
};

/// What can go wrong with one system callback.
enum class SystemBufferFault {
    zeroBytes,    // the first buffer reports 0 bytes
    nullData,     // the first buffer's data pointer is null
    extraBuffer,  // one more buffer than the format has
    oversized,    // the byte size exceeds what the frame count gives room for
};

struct SyntheticConfig {
    SyntheticSource system{};
    SyntheticSource microphone{.channels = 1, .toneHz = 1000, .framesPerBuffer = 1024};
    /// Pace relative to real time (2 = buffers come twice as fast).
    double speed = 1;
    /// When set, the platform runs a clock of its own: time stands still until the session's
    /// mixer timer runs, then goes from event to event (a buffer due, a tick) as fast as the
    /// session handles them, each event's work done before the next. It stops after this many
    /// seconds, with the event "clock stopped"; the session's clock (`now`) is this one.
    std::optional<double> fastClockSeconds;
    /// Overrides the bytes per frame that the device's stream description reports.
    std::optional<std::uint32_t> systemBytesPerFrame;
    /// Hardware steps that fail, with their status: "defaultOutputDevice", "deviceUID",
    /// "createProcessTap", "createAggregateDevice", "tapUID", "setTapList",
    /// "inputStreamFormat", "createIOProc", "deviceStart".
    std::map<std::string, OSStatus> failingSteps;
    /// Faults of the system callback with the given index (0 is the first).
    std::map<std::uint64_t, SystemBufferFault> systemFaults;
    /// The system device's capture ends by itself, as when the sound server takes its stream
    /// away: the callback with this index and all later ones never come, and the failure is
    /// reported (as the stream taken, so that the session does not set capture up anew).
    std::optional<std::uint64_t> systemLostAt;
    /// The same for the microphone's buffer with this index.
    std::optional<std::uint64_t> microphoneLostAt;
    /// Frames of system audio that the device still had buffered and hands over at its stop,
    /// continuing the tone (as a sound server's last, shorter piece).
    std::uint32_t systemTailFrames = 0;
    std::int32_t permissionStatus = kAudioAuthorizationAuthorized;
    bool promptGrants = true;
    bool hasCaptureDevice = true;
    /// When set, the engine's start fails with this description.
    std::optional<std::string> engineStartError;
    /// When set, every event is also appended to this file.
    std::string eventLogPath;

    /// Read from the environment (see synthetic_environment.cpp); a bad value is an error text.
    static SyntheticConfig fromEnvironment(std::string& error);
};

class SyntheticPlatform final : public AudioPlatform,
                                public std::enable_shared_from_this<SyntheticPlatform> {
  public:
    explicit SyntheticPlatform(SyntheticConfig config);
    ~SyntheticPlatform() override;

    std::vector<std::string> events() const;
    /// System callbacks handed to the tap queue so far.
    std::uint64_t systemCallbacks() const { return systemCallbacks_.load(); }
    /// System frames handed to the tap queue so far, the last piece at the stop included.
    std::uint64_t systemFrames() const { return systemFrames_.load(); }
    void record(const std::string& event);
    const SyntheticConfig& config() const { return config_; }

    std::int32_t microphoneAuthorizationStatus() override;
    void requestMicrophoneAccess(std::function<void(bool)> completion) override;
    bool hasDefaultAudioCaptureDevice() override;
    std::unique_ptr<AudioEngine> makeAudioEngine() override;

    AudioResult<AudioObjectID> defaultOutputDevice() override;
    AudioResult<std::string> deviceUID(AudioObjectID device) override;
    AudioResult<AudioObjectID> createProcessTap(const ProcessTapDescription& description) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    AudioResult<AudioObjectID> createAggregateDevice(
        const AggregateDeviceDescription& description) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    AudioResult<std::string> tapUID(AudioObjectID tap) override;
    OSStatus setTapList(AudioObjectID device, const std::vector<std::string>& tapUIDs) override;
    AudioResult<StreamDescription> inputStreamFormat(AudioObjectID device) override;
    AudioResult<AudioDeviceIOProcID> createIOProc(AudioObjectID device, SerialQueue& queue,
                                                  AudioDeviceIOBlock block) override;
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;
    void setDeviceFailureHandler(AudioObjectID device, AudioCaptureFailureBlock block) override;

    /// What the platform reports when a capture ends by itself.
    static PlatformError lostServer();

    std::chrono::steady_clock::time_point now() override;
    std::shared_ptr<Timer> makeRepeatingTimer(SerialQueue& queue,
                                              std::chrono::nanoseconds interval) override;

    /// The platform's own clock, when it runs one.
    class FastClock;
    FastClock* fastClock() const { return fastClock_.get(); }
    /// The time the markers count from.
    std::chrono::steady_clock::time_point origin() const { return origin_; }

    struct Device;

  private:
    std::optional<OSStatus> failing(const std::string& step);

    const SyntheticConfig config_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    AudioObjectID nextObject_ = 100;
    std::map<AudioObjectID, std::string> taps_;
    std::map<AudioObjectID, std::shared_ptr<Device>> devices_;
    std::vector<std::thread> promptThreads_;
    std::atomic<std::uint64_t> systemCallbacks_{0};
    std::atomic<std::uint64_t> systemFrames_{0};
    std::unique_ptr<FastClock> fastClock_;
    std::chrono::steady_clock::time_point origin_;
};

/// Fills `frames` frames of a tone into a buffer list of `format`, from sample `firstFrame` on.
void fillTone(std::span<AudioBuffer> list, const AudioFormat& format, std::uint32_t frames,
              std::uint64_t firstFrame, double toneHz, double amplitude);
/// Puts `source`'s markers into frames filled by `fillTone`: the device started at `startedAt`
/// seconds after the platform's origin.
void overlayMarkers(std::span<AudioBuffer> list, const SyntheticSource& source,
                    std::uint32_t frames, std::uint64_t firstFrame, double startedAt);
