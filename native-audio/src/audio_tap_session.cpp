#include "audio_tap_session.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "permissions.h"
#include "trace_log.h"

namespace {

constexpr std::uint32_t kMicrophoneBus = 0;
constexpr std::uint32_t kMicrophoneTapBufferSize = 1024;

AudioTapSessionError formatError(const char* detail) {
    return AudioTapSessionError::invalidAudioFormat(detail);
}

std::string newDeviceUID() {
    std::string uid = boost::uuids::to_string(boost::uuids::random_generator()());
    std::transform(uid.begin(), uid.end(), uid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return uid;
}

}  // namespace

std::expected<std::shared_ptr<AudioTapSession>, CaptureError> AudioTapSession::init(
    StartRequest request, std::shared_ptr<AudioPlatform> platform) {
    auto writer = WaveWriter::init(request.outputPath);
    if (!writer) return std::unexpected(writer.error());
    return std::shared_ptr<AudioTapSession>(
        new AudioTapSession(std::move(request), std::move(platform), std::move(*writer)));
}

AudioTapSession::AudioTapSession(StartRequest request, std::shared_ptr<AudioPlatform> platform,
                                 WaveWriter writer)
    : platform_(std::move(platform)),
      request_(std::move(request)),
      writer_(std::move(writer)),
      microphoneEngine_(platform_->makeAudioEngine()),
      mixQueue_(kMixQueueLabel),
      callbackQueue_(kCallbackQueueLabel) {}

AudioTapSession::~AudioTapSession() {
    // The platform must not call into queues that are about to go.
    teardownCaptureGraph();
}

// Start and stop.

std::expected<void, CaptureError> AudioTapSession::start() {
    std::lock_guard lock(stateLock);
    if (isRunning_) return std::unexpected(AudioTapSessionError::sessionAlreadyStarted());
    if (request_.mode != "mixed") return std::unexpected(AudioTapSessionError::mixedModeRequired());

    logSidecarTrace("Ensuring system-audio capture access.");
    logSidecarTrace("System-audio capture access check completed.");

    logSidecarTrace("Ensuring microphone access.");
    if (auto access = Permissions::ensureMicrophoneAccess(*platform_); !access)
        return std::unexpected(access.error());

    logSidecarTrace("Microphone access granted.");
    logSidecarTrace("Configuring microphone capture.");
    if (auto microphone = configureMicrophoneCapture(); !microphone)
        return std::unexpected(microphone.error());

    logSidecarTrace("Microphone capture configured.");
    logSidecarTrace("Configuring the Core Audio tap and aggregate device.");
    if (auto system = configureSystemTapCapture(); !system) return std::unexpected(system.error());

    logSidecarTrace("Core Audio tap and aggregate device configured.");
    logSidecarTrace("Starting the mixer timer.");
    startMixerTimer();
    logSidecarTrace("Mixer timer started.");

    startedAt_ = std::chrono::steady_clock::now();
    isRunning_ = true;
    return {};
}

std::expected<StopResult, CaptureError> AudioTapSession::stop() {
    std::lock_guard lock(stateLock);
    if (!isRunning_) {
        if (finalizedResult_) return *finalizedResult_;
        return std::unexpected(AudioTapSessionError::sessionNotRunning());
    }
    teardownCaptureGraph();
    // A stopped device hands its last buffered piece to the tap queue: let the tap queue pass
    // that, and all before it, to the mix queue, so that the final drain writes it too.
    callbackQueue_.sync([] {});

    std::optional<CaptureError> failure;
    auto self = shared_from_this();
    mixQueue_.sync([&] {
        self->stopMixerTimer();
        // After a failed write the file ends where it failed: nothing is written behind a hole.
        if (auto drained = self->drainAvailableFrames(std::nullopt, false); !drained)
            self->recordAsyncFailure(drained.error(), FailedPart::writer);
        if (auto written = self->writer_.flush(); !written)
            self->recordAsyncFailure(written.error(), FailedPart::writer);
        std::lock_guard failureGuard(self->failureLock_);
        failure = self->asyncFailure_;
    });
    isRunning_ = false;

    const double duration =
        startedAt_
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *startedAt_).count()
            : 0.0;
    auto result = writer_.finalize(duration);
    if (!result) return std::unexpected(result.error());
    if (failure) result->error = description(*failure);
    finalizedResult_ = *result;
    return *result;
}

std::optional<CaptureError> AudioTapSession::recordingFailure() {
    std::lock_guard lock(failureLock_);
    return asyncFailure_;
}

void AudioTapSession::teardownCaptureGraph() {
    stopMixerTimer();
    if (microphoneEngine_ && microphoneEngine_->isRunning()) {
        microphoneEngine_->removeTap(kMicrophoneBus);
        microphoneEngine_->stop();
    }
    if (ioProcID_) {
        platform_->deviceStop(aggregateDeviceID_, *ioProcID_);
        platform_->destroyIOProc(aggregateDeviceID_, *ioProcID_);
        ioProcID_.reset();
    }
    if (aggregateDeviceID_ != kAudioObjectUnknown) {
        platform_->destroyAggregateDevice(aggregateDeviceID_);
        aggregateDeviceID_ = kAudioObjectUnknown;
    }
    if (systemTapID_ != kAudioObjectUnknown) {
        platform_->destroyProcessTap(systemTapID_);
        systemTapID_ = kAudioObjectUnknown;
    }
}

void AudioTapSession::unsafeCleanupAndDiscard() {
    teardownCaptureGraph();
    mixQueue_.sync([this] {
        stopMixerTimer();
        systemBacklog_.clear();
        microphoneBacklog_.clear();
    });
    finalizedResult_.reset();
    writer_.discard();
    isRunning_ = false;
}

// The failure gate.

void AudioTapSession::recordAsyncFailure(CaptureError error, FailedPart part) {
    std::lock_guard lock(failureLock_);
    if (!asyncFailure_) asyncFailure_ = std::move(error);
    systemFailed_ = systemFailed_ || part == FailedPart::system;
    microphoneFailed_ = microphoneFailed_ || part == FailedPart::microphone;
    writerFailed_ = writerFailed_ || part == FailedPart::writer;
}

bool AudioTapSession::drops(FailedPart part) {
    std::lock_guard lock(failureLock_);
    return writerFailed_ || (part == FailedPart::system && systemFailed_) ||
           (part == FailedPart::microphone && microphoneFailed_);
}

// Capture that ends by itself brings no more buffers: only the report is left to do.
void AudioTapSession::handleCaptureEnded(const char* source, const PlatformError& failure) {
    recordAsyncFailure(AudioTapSessionError::captureEnded(source, failure.localizedDescription),
                       FailedPart::none);
}

// Microphone.

std::expected<void, CaptureError> AudioTapSession::configureMicrophoneCapture() {
    logSidecarTrace("Reading the microphone input node format.");
    const AudioFormat inputFormat = microphoneEngine_->inputFormat(kMicrophoneBus);
    if (inputFormat.channelCount() == 0)
        return std::unexpected(AudioTapSessionError::missingMicrophoneInput());

    logSidecarTrace("Creating the microphone converter.");
    microphoneConverter_ = AudioConverter::create(inputFormat, writer_.targetFormat());

    microphoneEngine_->removeTap(kMicrophoneBus);
    logSidecarTrace("Installing the microphone tap.");
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    microphoneEngine_->installTap(kMicrophoneBus, kMicrophoneTapBufferSize, inputFormat,
                                  [weak](std::shared_ptr<PcmBuffer> buffer) {
                                      if (auto self = weak.lock())
                                          self->handleMicrophoneBuffer(std::move(buffer));
                                  });
    microphoneEngine_->setFailureHandler([weak](const PlatformError& failure) {
        if (auto self = weak.lock()) self->handleCaptureEnded("Microphone", failure);
    });
    microphoneEngine_->prepare();

    logSidecarTrace("Starting the microphone engine.");
    if (auto started = microphoneEngine_->start(); !started)
        return std::unexpected(started.error());
    logSidecarTrace("Microphone engine started.");
    return {};
}

void AudioTapSession::handleMicrophoneBuffer(std::shared_ptr<PcmBuffer> buffer) {
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    mixQueue_.asyncBeforeTick([weak, buffer = std::move(buffer)]() mutable {
        auto self = weak.lock();
        if (!self || self->drops(FailedPart::microphone)) return;
        auto converted = convert(std::move(buffer), self->microphoneConverter_);
        if (!converted) {
            self->recordAsyncFailure(converted.error(), FailedPart::microphone);
            return;
        }
        self->microphoneBacklog_.append(**converted);
    });
}

// System audio.

AudioResult<AudioObjectID> AudioTapSession::defaultOutputDeviceID() {
    return platform_->defaultOutputDevice();
}

std::expected<std::string, CaptureError> AudioTapSession::readDeviceUID(AudioObjectID deviceID) {
    auto uid = platform_->deviceUID(deviceID);
    if (!uid)
        return std::unexpected(
            AudioTapSessionError::coreAudio("query the output device UID", uid.error()));
    return *uid;
}

std::expected<std::string, CaptureError> AudioTapSession::readTapUID(AudioObjectID tapID) {
    auto uid = platform_->tapUID(tapID);
    if (!uid)
        return std::unexpected(AudioTapSessionError::coreAudio("query the tap UID", uid.error()));
    return *uid;
}

std::expected<void, CaptureError> AudioTapSession::setTapList(
    AudioObjectID deviceID, const std::vector<std::string>& tapUIDs) {
    const OSStatus status = platform_->setTapList(deviceID, tapUIDs);
    if (status != kAudioNoError)
        return std::unexpected(
            AudioTapSessionError::coreAudio("attach the tap to the aggregate device", status));
    return {};
}

std::expected<AudioFormat, CaptureError> AudioTapSession::readStreamFormat(AudioObjectID deviceID) {
    auto description = platform_->inputStreamFormat(deviceID);
    if (!description)
        return std::unexpected(AudioTapSessionError::coreAudio("query the aggregate stream format",
                                                               description.error()));
    auto format = AudioFormat::fromStreamDescription(*description);
    if (!format)
        return std::unexpected(
            formatError("Unable to create AVAudioFormat from the aggregate device ASBD."));
    return *format;
}

std::expected<void, CaptureError> AudioTapSession::configureSystemTapCapture() {
    ProcessTapDescription tap;
    tap.name = request_.title;
    tap.isPrivate = true;
    tap.isExclusive = false;
    if (auto device = defaultOutputDeviceID()) {
        if (auto uid = readDeviceUID(*device)) {
            tap.deviceUID = *uid;
            tap.stream = 0;
        }
    }

    logSidecarTrace("Calling AudioHardwareCreateProcessTap.");
    auto tapID = platform_->createProcessTap(tap);
    if (!tapID)
        return std::unexpected(
            AudioTapSessionError::coreAudio("create the Core Audio tap", tapID.error()));
    systemTapID_ = *tapID;
    logSidecarTrace("AudioHardwareCreateProcessTap succeeded.");

    const AggregateDeviceDescription aggregate{.name = kAggregateDeviceName,
                                               .uid = newDeviceUID(),
                                               .isPrivate = true,
                                               .tapAutoStart = true};
    logSidecarTrace("Calling AudioHardwareCreateAggregateDevice.");
    auto deviceID = platform_->createAggregateDevice(aggregate);
    if (!deviceID)
        return std::unexpected(
            AudioTapSessionError::coreAudio("create the aggregate device", deviceID.error()));
    aggregateDeviceID_ = *deviceID;
    logSidecarTrace("AudioHardwareCreateAggregateDevice succeeded.");

    logSidecarTrace("Reading the tap UID.");
    auto tapUID = readTapUID(systemTapID_);
    if (!tapUID) return std::unexpected(tapUID.error());

    logSidecarTrace("Setting the aggregate-device tap list.");
    if (auto attached = setTapList(aggregateDeviceID_, {*tapUID}); !attached)
        return std::unexpected(attached.error());

    logSidecarTrace("Reading the aggregate-device stream format.");
    auto format = readStreamFormat(aggregateDeviceID_);
    if (!format) return std::unexpected(format.error());
    systemFormat_ = *format;

    logSidecarTrace("Calling AudioDeviceCreateIOProcIDWithBlock.");
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    platform_->setDeviceFailureHandler(aggregateDeviceID_, [weak](const PlatformError& failure) {
        if (auto self = weak.lock()) self->handleCaptureEnded("System audio", failure);
    });
    auto proc = platform_->createIOProc(aggregateDeviceID_, callbackQueue_,
                                        [weak](std::span<const AudioBuffer> input) {
                                            if (auto self = weak.lock())
                                                self->handleSystemInput(input);
                                        });
    if (!proc)
        return std::unexpected(
            AudioTapSessionError::coreAudio("create the aggregate IOProc", proc.error()));
    ioProcID_ = *proc;
    logSidecarTrace("AudioDeviceCreateIOProcIDWithBlock succeeded.");

    logSidecarTrace("Calling AudioDeviceStart.");
    if (const OSStatus status = platform_->deviceStart(aggregateDeviceID_, *ioProcID_);
        status != kAudioNoError)
        return std::unexpected(
            AudioTapSessionError::coreAudio("start the aggregate device", status));
    logSidecarTrace("AudioDeviceStart succeeded.");
    return {};
}

void AudioTapSession::handleSystemInput(std::span<const AudioBuffer> input) {
    if (!systemFormat_) return;
    if (drops(FailedPart::system)) return;
    auto owned = makeOwnedSystemBuffer(input, *systemFormat_, systemConverter_);
    if (!owned) {
        recordAsyncFailure(owned.error(), FailedPart::system);
        return;
    }
    handleSystemAudio(std::move(*owned));
}

void AudioTapSession::handleSystemAudio(std::shared_ptr<PcmBuffer> buffer) {
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    mixQueue_.asyncBeforeTick([weak, buffer = std::move(buffer)] {
        // A system fault drops later callbacks on the tap queue; what came before stays.
        auto self = weak.lock();
        if (!self || self->drops(FailedPart::writer)) return;
        self->systemBacklog_.append(*buffer);
    });
}

std::expected<std::uint32_t, CaptureError> AudioTapSession::frameCount(
    std::span<const AudioBuffer> list, const AudioFormat& format) {
    const std::uint32_t bytesPerFrame = format.streamDescription().bytesPerFrame;
    if (bytesPerFrame == 0)
        return std::unexpected(formatError("The aggregate device reported zero bytes per frame."));
    if (list.empty()) return 0U;
    return list[0].dataByteSize / bytesPerFrame;
}

std::expected<std::shared_ptr<PcmBuffer>, CaptureError> AudioTapSession::makeOwnedSystemBuffer(
    std::span<const AudioBuffer> list, const AudioFormat& sourceFormat,
    std::unique_ptr<AudioConverter>& converter) {
    auto frames = frameCount(list, sourceFormat);
    if (!frames) return std::unexpected(frames.error());
    if (*frames == 0)
        return std::unexpected(formatError("The system tap callback reported zero frames."));
    auto owned = PcmBuffer::make(sourceFormat, *frames);
    if (!owned)
        return std::unexpected(formatError("Unable to allocate an owned system PCM buffer."));
    const auto target = owned->mutableAudioBufferList();
    if (list.size() != target.size())
        return std::unexpected(
            formatError("Unexpected AudioBufferList layout from the system tap."));
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].data == nullptr || target[i].data == nullptr)
            return std::unexpected(formatError("System tap buffer data was unexpectedly nil."));
        if (list[i].dataByteSize > owned->bufferCapacityBytes())
            return std::unexpected(
                formatError("Owned system buffer was smaller than the callback payload."));
        std::memcpy(target[i].data, list[i].data, list[i].dataByteSize);
        target[i].dataByteSize = list[i].dataByteSize;
    }
    owned->setFrameLength(*frames);
    return convert(std::move(owned), converter);
}

std::optional<std::uint32_t> AudioTapSession::convertedCapacity(double sourceRate,
                                                                std::uint32_t frameLength) {
    const double ratio = AudioFormat::standardStereo48k().sampleRate() / sourceRate;
    const double capacity = std::ceil(ratio * static_cast<double>(frameLength));
    if (!std::isfinite(capacity) || capacity < 0 ||
        capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(capacity), 1);
}

std::expected<std::shared_ptr<PcmBuffer>, CaptureError> AudioTapSession::convert(
    std::shared_ptr<PcmBuffer> buffer, std::unique_ptr<AudioConverter>& converter) {
    const AudioFormat target = AudioFormat::standardStereo48k();
    if (buffer->format() == target) return buffer;
    if (!converter) {
        converter = AudioConverter::create(buffer->format(), target);
        if (!converter)
            return std::unexpected(formatError("Unable to create an AVAudioConverter."));
    }
    const auto capacity = convertedCapacity(buffer->format().sampleRate(), buffer->frameLength());
    std::shared_ptr<PcmBuffer> output = capacity ? PcmBuffer::make(target, *capacity) : nullptr;
    if (!output)
        return std::unexpected(formatError("Unable to allocate the converted PCM buffer."));

    bool handedOver = false;
    std::optional<PlatformError> error;
    const auto status = converter->convert(
        *output, error,
        [&](AudioConverterInputStatus& inputStatus) -> std::shared_ptr<const PcmBuffer> {
            if (handedOver) {
                inputStatus = AudioConverterInputStatus::endOfStream;
                return nullptr;
            }
            handedOver = true;
            inputStatus = AudioConverterInputStatus::haveData;
            return buffer;
        });
    if (error) return std::unexpected(*error);
    switch (status) {
        case AudioConverterOutputStatus::haveData:
        case AudioConverterOutputStatus::inputRanDry:
        case AudioConverterOutputStatus::endOfStream:
            return output;
        case AudioConverterOutputStatus::error:
            return std::unexpected(
                formatError("AVAudioConverter returned an error while converting audio."));
    }
    return std::unexpected(formatError("AVAudioConverter returned an unknown status."));
}

// Mixer.

void AudioTapSession::startMixerTimer() {
    auto timer = std::make_shared<RepeatingTimer>(mixQueue_, mixInterval);
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    timer->setHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto drained = self->drainAvailableFrames(kFramesPerTick, false); !drained)
            self->recordAsyncFailure(drained.error(), FailedPart::writer);
    });
    mixTimer_ = timer;
    timer->activate();
}

void AudioTapSession::stopMixerTimer() {
    if (mixTimer_) {
        mixTimer_->setHandler({});
        mixTimer_->cancel();
    }
    mixTimer_.reset();
}

std::expected<void, CaptureError> AudioTapSession::drainAvailableFrames(
    std::optional<std::ptrdiff_t> limit, bool ignoreFailureGate) {
    if (!ignoreFailureGate && drops(FailedPart::writer)) return {};
    return mixBacklogs(systemBacklog_, microphoneBacklog_, limit, writer_);
}

std::expected<void, CaptureError> AudioTapSession::mixBacklogs(SampleBacklog& system,
                                                               SampleBacklog& microphone,
                                                               std::optional<std::ptrdiff_t> limit,
                                                               WaveWriter& writer) {
    for (;;) {
        const std::ptrdiff_t available =
            std::max({system.availableFrames(), microphone.availableFrames(), std::ptrdiff_t{0}});
        if (available == 0) return {};
        const std::ptrdiff_t n = limit ? std::min(*limit, available) : available;
        // Kept from tick to tick: a tick allocates nothing once these have grown.
        thread_local std::vector<float> systemLeft, systemRight, microphoneLeft, microphoneRight,
            left, right;
        const auto size = static_cast<std::size_t>(n);
        for (auto* scratch :
             {&systemLeft, &systemRight, &microphoneLeft, &microphoneRight, &left, &right})
            if (scratch->size() < size) scratch->resize(size);
        system.consumeInto(n, systemLeft.data(), systemRight.data());
        microphone.consumeInto(n, microphoneLeft.data(), microphoneRight.data());
        const auto limited = [](float sum) {
            return sum <= -1.0f ? -1.0f : (sum > 1.0f ? 1.0f : sum);
        };
        for (std::size_t i = 0; i < size; ++i) {
            left[i] = limited(systemLeft[i] + microphoneLeft[i]);
            right[i] = limited(systemRight[i] + microphoneRight[i]);
        }
        if (auto written = writer.append(left, right, n); !written) return written;
        if (limit) return {};
    }
}
