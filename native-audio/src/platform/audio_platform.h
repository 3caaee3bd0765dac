#pragma once

// The audio platform: the sound services that the capture session uses, shaped after the hardware
// layer, the capture authorisation and the audio engine of the system the program was made for.
// The session code calls these in the order the capture steps need; a platform maps them onto
// its sound server (PulseAudio here: record streams on the default sink's monitor and on the
// default source). Every platform ships as its own library that defines `makeAudioPlatform`.
//
// Failures: every hardware call returns an `OSStatus`, a signed 32-bit status where 0 is success.
// A platform picks a non-zero status for each failure, preferably a four-character code
// ('nope' = 0x6E6F7065) or its sound server's negative error number, and keeps it stable: the
// session reports it as "Core Audio error while trying to <step>: <status> (<four-cc>)". An audio
// engine's start failure is a `PlatformError` whose description is shown as it stands.
//
// Threads: every call below comes from the program's main thread unless it says otherwise, or,
// while the main thread waits, from the session's supervisor that sets capture up again after
// the sound server went away (never two at a time).
// Callbacks say which thread they run on; none may block on the main thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"
#include "platform/platform_error.h"
#include "platform/serial_queue.h"

using OSStatus = std::int32_t;
/// An object of the hardware layer (tap or device); 0 names none.
using AudioObjectID = std::uint32_t;
/// A registered I/O block; never 0.
using AudioDeviceIOProcID = std::uint64_t;

inline constexpr OSStatus kAudioNoError = 0;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;

template <class T>
using AudioResult = std::expected<T, OSStatus>;

/// What to capture of the system's output: a global tap of every process but those listed.
struct ProcessTapDescription {
    /// The tap's name: the recording's title.
    std::string name;
    /// Stereo global tap excluding these processes (always empty: nothing is excluded).
    std::vector<std::int32_t> excludedProcesses;
    bool isPrivate = true;
    bool isExclusive = false;
    /// The output device to tap and its stream; unset when the default output was not readable,
    /// in which case the platform taps its default output.
    std::optional<std::string> deviceUID;
    std::optional<std::uint32_t> stream;
};

/// The private device that carries the tap: "name", "uid", "private", "tapautostart".
struct AggregateDeviceDescription {
    std::string name;
    /// A fresh upper-case UUID per session.
    std::string uid;
    bool isPrivate = true;
    bool tapAutoStart = true;
};

/// Called on the serial queue given to `createIOProc`, once per captured block, with the input
/// buffer list. The list and its memory are valid only during the call (the block copies them).
/// Calls never overlap, because the queue is serial.
using AudioDeviceIOBlock = std::function<void(std::span<const AudioBuffer> input)>;

/// Called on the engine's own delivery thread with each captured microphone buffer; the buffer
/// belongs to the block from then on. The block only hands it on and returns at once.
using AudioNodeTapBlock = std::function<void(std::shared_ptr<PcmBuffer> buffer)>;

/// How capture that was started ended by itself.
enum class AudioCaptureEnd {
    /// The sound service went away: every tap, device and engine of it is gone, and capture can
    /// only go on once the service is back and they are made anew.
    serviceLost,
    /// The service took the device or stream away while it kept running.
    taken,
};

/// Called when capture that was started ends by itself, without a stop: the sound server went
/// away, or the device or stream was taken away. At most once per start, on any thread, after
/// every buffer captured until then was handed on; `failure` says what happened in words a user
/// can read. It must return at once and call no platform function.
using AudioCaptureFailureBlock =
    std::function<void(const PlatformError& failure, AudioCaptureEnd end)>;

/// Microphone capture through an engine's input node (bus 0 only).
class AudioEngine {
  public:
    virtual ~AudioEngine() = default;

    /// The input node's format on `bus`: what the default microphone delivers. A format with 0
    /// channels when there is no microphone.
    virtual AudioFormat inputFormat(std::uint32_t bus) = 0;
    /// Installs the tap that receives buffers of about `bufferSize` frames in `format` (the input
    /// format: the engine imposes no other). Buffers flow only while the engine runs.
    virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                            AudioNodeTapBlock block) = 0;
    /// Removes the tap on `bus`, if any; once it returns, the tap block is not called again.
    virtual void removeTap(std::uint32_t bus) = 0;
    /// Gets ready to start (may be a no-op).
    virtual void prepare() = 0;
    /// Starts capturing; the failure's description becomes the recording's error text.
    virtual std::expected<void, PlatformError> start() = 0;
    /// Stops capturing; once it returns, the tap block is not called again.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    /// Set before `start`: how the engine reports that its capture ended by itself. An engine
    /// whose capture cannot end by itself ignores it.
    virtual void setFailureHandler(AudioCaptureFailureBlock block) { (void)block; }
};

/// Authorisation status of audio capture, as the platform reports it.
enum AudioAuthorizationStatus : std::int32_t {
    kAudioAuthorizationNotDetermined = 0,
    kAudioAuthorizationRestricted = 1,
    kAudioAuthorizationDenied = 2,
    kAudioAuthorizationAuthorized = 3,
};

class AudioPlatform {
  public:
    virtual ~AudioPlatform() = default;

    // Capture authorisation (microphone).

    /// The current status; any value other than the four above counts as denied.
    virtual std::int32_t microphoneAuthorizationStatus() = 0;
    /// Asks the user; `completion` runs once with the answer, on any thread (the caller waits).
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
    /// True when the system has a default audio capture device (a microphone, not the monitor
    /// of an output).
    virtual bool hasDefaultAudioCaptureDevice() = 0;

    /// A new, stopped engine for the session's microphone.
    virtual std::unique_ptr<AudioEngine> makeAudioEngine() = 0;

    // Hardware layer (system audio). A failed call changes nothing the caller must undo, except
    // where said; teardown calls may come for objects whose set-up failed half way.

    virtual AudioResult<AudioObjectID> defaultOutputDevice() = 0;
    virtual AudioResult<std::string> deviceUID(AudioObjectID device) = 0;
    virtual AudioResult<AudioObjectID> createProcessTap(
        const ProcessTapDescription& description) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual AudioResult<AudioObjectID> createAggregateDevice(
        const AggregateDeviceDescription& description) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
    virtual AudioResult<std::string> tapUID(AudioObjectID tap) = 0;
    /// Attaches the taps named by `tapUIDs`, in order, to the aggregate device.
    virtual OSStatus setTapList(AudioObjectID device, const std::vector<std::string>& tapUIDs) = 0;
    /// The device's input stream format (what its I/O block will deliver).
    virtual AudioResult<StreamDescription> inputStreamFormat(AudioObjectID device) = 0;
    /// Registers `block` to run on `queue` for each captured block once the device starts. The
    /// queue outlives the registration (the session destroys the I/O proc before its queues).
    virtual AudioResult<AudioDeviceIOProcID> createIOProc(AudioObjectID device, SerialQueue& queue,
                                                          AudioDeviceIOBlock block) = 0;
    virtual OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    /// Stops the device; once it returns, the platform queues no further I/O block call.
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    /// Set before the device's I/O proc is created: how the platform reports that the device's
    /// capture ended by itself (its I/O block is then not called again). A platform whose
    /// devices cannot end by themselves ignores it.
    virtual void setDeviceFailureHandler(AudioObjectID device, AudioCaptureFailureBlock block) {
        (void)device;
        (void)block;
    }

    // Time: the clock by which the session places its sources' buffers and measures the
    // recording, and its mixer's timer. Both are the steady clock's; a test platform may run a
    // clock of its own (hours of audio in seconds).

    /// Any thread.
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    /// A repeating timer of `interval` on `queue`, not yet active.
    virtual std::shared_ptr<Timer> makeRepeatingTimer(SerialQueue& queue,
                                                      std::chrono::nanoseconds interval) {
        return std::make_shared<RepeatingTimer>(queue, interval);
    }
};

/// The platform of this executable: defined by the platform library it links.
std::shared_ptr<AudioPlatform> makeAudioPlatform();
