/*
 * Keeps tables of output devices, taps, aggregate devices and I/O procs, and turns a tapped sink
 * into a record stream. A caller makes a tap and an aggregate device, joins them with setTapList,
 * may ask for the format, then creates an I/O proc and starts it. Creating the proc builds the
 * stream, and deviceStart and deviceStop pass through to it. Output devices, taps and aggregate
 * devices draw their ids from one counter, so an id of one kind is unknown to the tables of the
 * others; procs have a counter of their own.
 */
#include "platform/pulse/pulse_audio_platform.h"

#include <pulse/def.h>
#include <pulse/sample.h>

#include <algorithm>

#include "platform/pulse/pulse_audio_engine.h"
#include "platform/pulse/pulse_sample_format.h"
#include "platform/serial_queue.h"

namespace {

constexpr OSStatus kBadObject = 0x216F626A;    // '!obj': no such tap, device or I/O proc
constexpr OSStatus kBadDevice = 0x21646576;    // '!dev': a device without a tap to record
constexpr OSStatus kUnsupported = 0x756E6F70;  // 'unop': more than one tap on a device
// The monitor's latency asked of the server. A monitor's request bounds its sink's latency, so it
// is kept loose: the sink's own clock sets how often data comes.
constexpr pa_usec_t kSystemFragmentUsec = 50'000;
// What the I/O block gets at least per call.
constexpr pa_usec_t kSystemHandOverUsec = 25'000;

}  // namespace

PulseAudioPlatform::PulseAudioPlatform(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

// Ends the streams while the taps, the devices and the connection they were built from still
// exist.
PulseAudioPlatform::~PulseAudioPlatform() { ioProcs_.clear(); }

std::int32_t PulseAudioPlatform::microphoneAuthorizationStatus() {
    return kAudioAuthorizationAuthorized;
}

void PulseAudioPlatform::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
    // Called before this method returns, so the caller must be ready for the answer at once.
    completion(true);
}

// A sink's monitor is no capture device: a server without a microphone (or whose microphone has
// not come up yet) names one as its default source.
bool PulseAudioPlatform::hasDefaultAudioCaptureDevice() {
    auto defaults = connection_->serverDefaults();
    if (!defaults || defaults->sourceName.empty()) return false;
    auto source = connection_->sourceDetails(defaults->sourceName);
    return source && !source->isMonitor;
}

std::unique_ptr<AudioEngine> PulseAudioPlatform::makeAudioEngine() {
    // The engine shares this connection, so microphone and system audio callbacks run on the same
    // main-loop thread.
    return std::make_unique<PulseAudioEngine>(connection_);
}

AudioResult<AudioObjectID> PulseAudioPlatform::defaultOutputDevice() {
    auto defaults = connection_->serverDefaults();
    if (!defaults) return std::unexpected(defaults.error());
    if (defaults->sinkName.empty()) return std::unexpected(pulseStatus(PA_ERR_NOENTITY));
    // Each successful call hands out a new id, even for the same sink. To find out whether the
    // default output has changed, compare the UIDs, not the ids.
    const AudioObjectID id = nextObjectID_++;
    outputDevices_[id] = OutputDevice{defaults->sinkName};
    return id;
}

AudioResult<std::string> PulseAudioPlatform::deviceUID(AudioObjectID device) {
    const auto found = outputDevices_.find(device);
    if (found == outputDevices_.end()) return std::unexpected(kBadObject);
    return found->second.sinkName;
}

AudioResult<AudioObjectID> PulseAudioPlatform::createProcessTap(
    const ProcessTapDescription& description) {
    auto defaults = connection_->serverDefaults();
    // Failing to read the defaults matters only when the description names no sink. With a named
    // sink the tap is still attempted, but it cannot be marked as following the default.
    if (!defaults && !description.deviceUID) return std::unexpected(defaults.error());
    const std::string sinkName =
        description.deviceUID ? *description.deviceUID : defaults->sinkName;
    if (sinkName.empty()) return std::unexpected(pulseStatus(PA_ERR_NOENTITY));
    // Decided by name, so a tap that names the current default sink explicitly follows the default
    // as well.
    const bool followsDefault = defaults && defaults->sinkName == sinkName;
    auto sink = connection_->sinkDetails(sinkName);
    if (!sink) return std::unexpected(sink.error());
    if (sink->monitorSourceName.empty()) return std::unexpected(pulseStatus(PA_ERR_NOENTITY));
    const AudioObjectID id = nextObjectID_++;
    // Object ids are counted up and not handed out again, which keeps the UID built from one
    // distinct: id 3 gives "nuvelta-tap-3". findTap relies on that.
    taps_[id] = Tap{.name = description.name,
                    .uid = "nuvelta-tap-" + std::to_string(id),
                    .monitorSourceName = sink->monitorSourceName,
                    .followedSinkName = followsDefault ? std::optional(sinkName) : std::nullopt};
    return id;
}

OSStatus PulseAudioPlatform::destroyProcessTap(AudioObjectID tap) {
    return taps_.erase(tap) != 0 ? kAudioNoError : kBadObject;
}

AudioResult<AudioObjectID> PulseAudioPlatform::createAggregateDevice(
    const AggregateDeviceDescription& description) {
    const AudioObjectID id = nextObjectID_++;
    // Starts without a tap, so asking for its format or creating an I/O proc gives kBadDevice
    // until setTapList names one.
    aggregateDevices_[id] =
        AggregateDevice{.name = description.name, .tapUIDs = {}, .source = {}, .onFailure = {}};
    return id;
}

OSStatus PulseAudioPlatform::destroyAggregateDevice(AudioObjectID device) {
    // Removes the device's procs, and their streams with them, so that no proc is left pointing at
    // a device that is gone.
    std::erase_if(ioProcs_, [device](const auto& entry) { return entry.second.device == device; });
    return aggregateDevices_.erase(device) != 0 ? kAudioNoError : kBadObject;
}

AudioResult<std::string> PulseAudioPlatform::tapUID(AudioObjectID tap) {
    const auto found = taps_.find(tap);
    if (found == taps_.end()) return std::unexpected(kBadObject);
    return found->second.uid;
}

// Everything is checked before anything is changed, so a refused list leaves the device with its
// former tap. An empty list is accepted and takes the tap away.
OSStatus PulseAudioPlatform::setTapList(AudioObjectID device,
                                        const std::vector<std::string>& tapUIDs) {
    const auto found = aggregateDevices_.find(device);
    if (found == aggregateDevices_.end()) return kBadObject;
    // One record stream per device: a mix of several sinks' monitors is not offered.
    if (tapUIDs.size() > 1) return kUnsupported;
    for (const std::string& uid : tapUIDs) {
        if (findTap(uid) == nullptr) return kBadObject;
    }
    found->second.tapUIDs = tapUIDs;
    // The remembered source belongs to the former tap; the next format query reads the new one.
    // I/O procs that exist already keep the stream they were built with.
    found->second.source.reset();
    return kAudioNoError;
}

// Taps are keyed by id while devices refer to them by UID, hence the search. The pointer stays
// valid until that tap is erased, since adding entries to a std::map does not move the others.
const PulseAudioPlatform::Tap* PulseAudioPlatform::findTap(const std::string& uid) const {
    const auto found =
        std::ranges::find_if(taps_, [&uid](const auto& entry) { return entry.second.uid == uid; });
    return found != taps_.end() ? &found->second : nullptr;
}

// Asks the server once and remembers the answer in the device. inputStreamFormat and createIOProc
// therefore work from the same spec, and a caller that sized its buffers by the reported format
// gets data in that format, even if the server's source changes in between.
AudioResult<PulseConnection::SourceDetails> PulseAudioPlatform::recordedSource(
    AggregateDevice& device) {
    if (device.source) return *device.source;
    if (device.tapUIDs.empty()) return std::unexpected(kBadDevice);
    const Tap* tap = findTap(device.tapUIDs.front());
    if (tap == nullptr) return std::unexpected(kBadObject);
    auto source = connection_->sourceDetails(tap->monitorSourceName);
    if (!source) return std::unexpected(source.error());
    // Adapted before it is stored, so later calls get the capture spec and not the server's raw
    // one.
    source->sampleSpec = captureSampleSpec(source->sampleSpec);
    device.source = *source;
    return *source;
}

AudioResult<StreamDescription> PulseAudioPlatform::inputStreamFormat(AudioObjectID device) {
    const auto found = aggregateDevices_.find(device);
    if (found == aggregateDevices_.end()) return std::unexpected(kBadObject);
    auto source = recordedSource(found->second);
    if (!source) return std::unexpected(source.error());
    return captureFormat(source->sampleSpec).streamDescription();
}

// Builds the stream but does not start it; that is left to deviceStart. The queue is held by
// reference and must outlive the proc, whereas the block is taken over.
AudioResult<AudioDeviceIOProcID> PulseAudioPlatform::createIOProc(AudioObjectID device,
                                                                  SerialQueue& queue,
                                                                  AudioDeviceIOBlock block) {
    const auto found = aggregateDevices_.find(device);
    if (found == aggregateDevices_.end()) return std::unexpected(kBadObject);
    auto source = recordedSource(found->second);
    if (!source) return std::unexpected(source.error());
    const Tap* tap = findTap(found->second.tapUIDs.front());

    const std::uint32_t channels = source->sampleSpec.channels;
    // At 48 kHz stereo float, 50 ms are 19200 bytes and the 25 ms of the hand-over size below are
    // 9600.
    const auto fragmentBytes =
        static_cast<std::uint32_t>(pa_usec_to_bytes(kSystemFragmentUsec, &source->sampleSpec));
    const auto handOverBytes =
        static_cast<std::uint32_t>(pa_usec_to_bytes(kSystemHandOverUsec, &source->sampleSpec));
    // Shared between the stream's callback and the jobs it queues, so a job still waiting when the
    // proc is destroyed has a block to call.
    auto sharedBlock = std::make_shared<const AudioDeviceIOBlock>(std::move(block));
    PulseRecordStream::Settings settings{.name = tap->name.empty() ? found->second.name : tap->name,
                                         .sourceName = source->name,
                                         .sampleSpec = source->sampleSpec,
                                         .channelMap = source->channelMap,
                                         .fragmentBytes = fragmentBytes,
                                         .handOverBytes = handOverBytes,
                                         .stayOnSource = true,
                                         .followedSinkName = tap->followedSinkName};
    auto stream = std::make_unique<PulseRecordStream>(
        connection_, std::move(settings),
        [&queue, sharedBlock, channels](const void* data, std::size_t bytes) {
            const auto* begin = static_cast<const std::byte*>(data);
            // The queued job runs after this callback has returned, so it needs bytes of its own.
            // The shared pointer lets the job be copied without copying the audio again.
            auto copy = std::make_shared<const std::vector<std::byte>>(begin, begin + bytes);
            queue.async([sharedBlock, copy, channels] {
                // One buffer carries all channels, as the samples are interleaved. The cast is
                // there because AudioBuffer's pointer is not const.
                const AudioBuffer buffer{.numberChannels = channels,
                                         .dataByteSize = static_cast<std::uint32_t>(copy->size()),
                                         .data = const_cast<std::byte*>(copy->data())};
                (*sharedBlock)(std::span<const AudioBuffer>(&buffer, 1));
            });
        });
    // The stream gets the handler the device has at this moment. One set later reaches only procs
    // created after it, so setDeviceFailureHandler has to come before createIOProc.
    stream->setFailureHandler(found->second.onFailure);
    const AudioDeviceIOProcID id = nextProcID_++;
    ioProcs_[id] = IOProc{.device = device, .stream = std::move(stream)};
    return id;
}

// The proc must belong to the device named: proc 2 made for device 5 is not found when asked for
// with device 6, and the callers then answer kBadObject.
PulseAudioPlatform::IOProc* PulseAudioPlatform::findProc(AudioObjectID device,
                                                         AudioDeviceIOProcID proc) {
    const auto found = ioProcs_.find(proc);
    if (found == ioProcs_.end() || found->second.device != device) return nullptr;
    return &found->second;
}

OSStatus PulseAudioPlatform::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    if (findProc(device, proc) == nullptr) return kBadObject;
    ioProcs_.erase(proc);
    return kAudioNoError;
}

OSStatus PulseAudioPlatform::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    IOProc* found = findProc(device, proc);
    if (found == nullptr) return kBadObject;
    return found->stream->start();
}

// Keeps the proc and its stream, so deviceStart can be called again without a new createIOProc.
OSStatus PulseAudioPlatform::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    IOProc* found = findProc(device, proc);
    if (found == nullptr) return kBadObject;
    found->stream->stop();
    return kAudioNoError;
}

// An unknown device is ignored, as there is no status to return.
void PulseAudioPlatform::setDeviceFailureHandler(AudioObjectID device,
                                                 AudioCaptureFailureBlock block) {
    if (const auto found = aggregateDevices_.find(device); found != aggregateDevices_.end())
        found->second.onFailure = std::move(block);
}

// Succeeds without a running server: the connection is first attempted when something is asked of
// it.
std::shared_ptr<AudioPlatform> makeAudioPlatform() {
    return std::make_shared<PulseAudioPlatform>(PulseConnection::make());
}
