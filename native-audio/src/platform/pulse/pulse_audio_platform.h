#pragma once

// The PulseAudio platform. The hardware layer's objects map onto the server like this:
// - the default output device is the server's default sink, its UID the sink's name;
// - a process tap is the monitor source of that sink (or of the sink the description names),
//   named after the tap; a tap of the default output follows the default: when the user picks
//   another output, or the tapped one goes away, it records the new default sink's monitor;
// - an aggregate device carries one tap; its input stream format is the monitor source's own
//   sample spec, interleaved;
// - an I/O proc is a record stream on that monitor source, connected by the device start and
//   disconnected by the device stop; what each read brings is copied and queued to the I/O
//   block on its serial queue, so nothing but the copy runs on the main-loop thread.
// The microphone engine records the default source (see PulseAudioEngine). Linux asks no
// per-application permission for capture, so access is always authorised.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_platform.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_record_stream.h"

class PulseAudioPlatform final : public AudioPlatform {
  public:
    explicit PulseAudioPlatform(std::shared_ptr<PulseConnection> connection);
    ~PulseAudioPlatform() override;

    std::int32_t microphoneAuthorizationStatus() override;
    void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;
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

  private:
    struct OutputDevice {
        std::string sinkName;
    };
    struct Tap {
        std::string name;
        std::string uid;
        std::string monitorSourceName;
        /// The tapped sink, when it is the default output and the tap follows the default.
        std::optional<std::string> followedSinkName;
    };
    struct AggregateDevice {
        std::string name;
        std::vector<std::string> tapUIDs;
        /// The source and its spec, read by the first format query.
        std::optional<PulseConnection::SourceDetails> source;
        /// Given to the record stream of each I/O proc.
        AudioCaptureFailureBlock onFailure;
    };
    struct IOProc {
        AudioObjectID device = kAudioObjectUnknown;
        std::unique_ptr<PulseRecordStream> stream;
    };

    const Tap* findTap(const std::string& uid) const;
    /// The source that the device records, with the sample format it records in.
    AudioResult<PulseConnection::SourceDetails> recordedSource(AggregateDevice& device);
    IOProc* findProc(AudioObjectID device, AudioDeviceIOProcID proc);

    std::shared_ptr<PulseConnection> connection_;
    // Touched on the main thread only.
    AudioObjectID nextObjectID_ = 1;
    AudioDeviceIOProcID nextProcID_ = 1;
    std::map<AudioObjectID, OutputDevice> outputDevices_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, AggregateDevice> aggregateDevices_;
    std::map<AudioDeviceIOProcID, IOProc> ioProcs_;
};
