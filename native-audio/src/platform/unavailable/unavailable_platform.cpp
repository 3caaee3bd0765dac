// The platform of a build without a sound-server platform: every capture step fails cleanly.

#include "platform/audio_platform.h"

namespace {

// Every failing call of both classes carries this one status, so a caller can tell it from a zero
// (success) result.
constexpr OSStatus kUnavailable = 0x6E6F7065;  // 'nope'

// An engine that can be set up but not started. Calls before start() are accepted and do nothing,
// and the tap block is never called, so start() is the one place a caller learns of the failure.
class UnavailableEngine final : public AudioEngine {
  public:
    AudioFormat inputFormat(std::uint32_t) override { return AudioFormat(); }
    void installTap(std::uint32_t, std::uint32_t, const AudioFormat&, AudioNodeTapBlock) override {}
    void removeTap(std::uint32_t) override {}
    void prepare() override {}
    std::expected<void, PlatformError> start() override {
        return std::unexpected(PlatformError{kUnavailable, "No audio platform is available."});
    }
    void stop() override {}
    bool isRunning() const override { return false; }
};

class UnavailablePlatform final : public AudioPlatform {
  public:
    // Answers authorized although a request below is refused: a caller that checks this status
    // first passes the permission step and meets the failure later, at the device check or at
    // start().
    std::int32_t microphoneAuthorizationStatus() override { return kAudioAuthorizationAuthorized; }
    // The completion runs before this returns, on the caller's own thread, so the caller must not
    // hold a lock that the completion takes.
    void requestMicrophoneAccess(std::function<void(bool)> completion) override {
        completion(false);
    }
    bool hasDefaultAudioCaptureDevice() override { return false; }
    // Never null: each call gives a new engine, whose start() then reports the error.
    std::unique_ptr<AudioEngine> makeAudioEngine() override {
        return std::make_unique<UnavailableEngine>();
    }
    AudioResult<AudioObjectID> defaultOutputDevice() override { return fail(); }
    AudioResult<std::string> deviceUID(AudioObjectID) override { return fail(); }
    AudioResult<AudioObjectID> createProcessTap(const ProcessTapDescription&) override {
        return fail();
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return kUnavailable; }
    AudioResult<AudioObjectID> createAggregateDevice(const AggregateDeviceDescription&) override {
        return fail();
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kUnavailable; }
    AudioResult<std::string> tapUID(AudioObjectID) override { return fail(); }
    OSStatus setTapList(AudioObjectID, const std::vector<std::string>&) override {
        return kUnavailable;
    }
    AudioResult<StreamDescription> inputStreamFormat(AudioObjectID) override { return fail(); }
    AudioResult<AudioDeviceIOProcID> createIOProc(AudioObjectID, SerialQueue&,
                                                  AudioDeviceIOBlock) override {
        return fail();
    }
    OSStatus destroyIOProc(AudioObjectID, AudioDeviceIOProcID) override { return kUnavailable; }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override { return kUnavailable; }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return kUnavailable; }

  private:
    // The result has no value type, so it converts to an AudioResult of an id, a string or a
    // stream description alike.
    static std::unexpected<OSStatus> fail() { return std::unexpected(kUnavailable); }
};

}  // namespace

std::shared_ptr<AudioPlatform> makeAudioPlatform() {
    return std::make_shared<UnavailablePlatform>();
}
