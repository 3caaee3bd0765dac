/*
 * Records the default source and recuts what the server sends into buffers of the tap's size.
 * inputFormat or start looks the source up, installTap stores block, format and size, and start
 * compares the two formats, makes the record stream once and starts it. From then on the stream
 * calls deliver, which fills pending_ and passes it to the block when full. installTap belongs
 * before start, because both the format check and the fragment size depend on it. The connection's
 * lock guards the state shared with the main-loop thread.
 */
#include "platform/pulse/pulse_audio_engine.h"

#include <pulse/def.h>

#include <algorithm>
#include <cstring>

#include "platform/pulse/pulse_sample_format.h"

namespace {

constexpr std::uint32_t kMicrophoneBus = 0;
constexpr const char* kStreamName = "Nuvelta Helper Microphone";
constexpr std::int32_t kTapFormatMismatch = 0x666D743F;  // 'fmt?'
// The least fragment asked of the server: a source's period, so this bounds its wake-ups.
constexpr pa_usec_t kLeastFragmentUsec = 50'000;

PlatformError streamError(OSStatus status) {
    return PlatformError{status, "Could not record from the microphone: " + pulseErrorText(status)};
}

}  // namespace

PulseAudioEngine::PulseAudioEngine(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

// Members are destroyed in reverse order, so without this reset block_, pending_ and
// failureHandler_ would be gone before the stream whose callbacks use them.
PulseAudioEngine::~PulseAudioEngine() { stream_.reset(); }

AudioFormat PulseAudioEngine::inputFormat(std::uint32_t bus) {
    if (bus != kMicrophoneBus || resolveSource() != kAudioNoError) return AudioFormat();
    return sourceFormat_;
}

OSStatus PulseAudioEngine::resolveSource() {
    auto defaults = connection_->serverDefaults();
    if (!defaults) return defaults.error();
    if (defaults->sourceName.empty()) return pulseStatus(PA_ERR_NOENTITY);
    auto source = connection_->sourceDetails(defaults->sourceName);
    if (!source) return source.error();
    // Replaced before source_ and sourceFormat_ are set, so that the stream's spec and the format
    // reported to the tap's owner come from the same value.
    source->sampleSpec = captureSampleSpec(source->sampleSpec);
    source_ = *source;
    sourceFormat_ = captureFormat(source_->sampleSpec);
    return kAudioNoError;
}

void PulseAudioEngine::installTap(std::uint32_t bus, std::uint32_t bufferSize,
                                  const AudioFormat& format, AudioNodeTapBlock block) {
    if (bus != kMicrophoneBus) return;
    PulseConnection::Lock lock(*connection_);
    block_ = std::move(block);
    tapFormat_ = format;
    // With a size of zero, deliver would take zero frames per round and its loop would not end.
    bufferFrames_ = std::max<std::uint32_t>(bufferSize, 1);
    // A part-filled buffer has the former tap's format and size, so it cannot be continued.
    pending_.reset();
}

void PulseAudioEngine::removeTap(std::uint32_t bus) {
    if (bus != kMicrophoneBus) return;
    PulseConnection::Lock lock(*connection_);
    // The flush runs on the loop thread, where deliver also calls the block, and is waited for.
    // block_ must stay set until then, or the last frames would be dropped.
    if (pending_) connection_->runOnLoopLocked([this] { flushPending(); });
    block_ = nullptr;
    pending_.reset();
}

std::expected<void, PlatformError> PulseAudioEngine::start() {
    if (stream_ && stream_->isRunning()) return {};
    // A source that inputFormat has already read is kept, so the format the caller built its tap
    // from is the one compared below.
    if (!source_) {
        if (const OSStatus status = resolveSource(); status != kAudioNoError)
            return std::unexpected(streamError(status));
    }
    if (block_ && !(tapFormat_ == sourceFormat_)) {
        return std::unexpected(PlatformError{
            kTapFormatMismatch, "The microphone tap format differs from the input format."});
    }
    // The stream survives stop and is started again later, with the settings taken here on the
    // first start.
    if (!stream_) {
        PulseRecordStream::Settings settings{.name = kStreamName,
                                             .sourceName = source_->name,
                                             .sampleSpec = source_->sampleSpec,
                                             .channelMap = source_->channelMap,
                                             .fragmentBytes = fragmentBytes(),
                                             .handOverBytes = 0,
                                             .stayOnSource = false,
                                             .followedSinkName = std::nullopt};
        stream_ = std::make_unique<PulseRecordStream>(
            connection_, std::move(settings), [this](const void* data, std::size_t bytes) {
                deliver(static_cast<const std::byte*>(data), bytes);
            });
        stream_->setFailureHandler([this](const PlatformError& failure, AudioCaptureEnd end) {
            // The last frames go to the tap before the owner hears that recording has ended.
            flushPending();
            if (failureHandler_) failureHandler_(failure, end);
        });
    }
    if (const OSStatus status = stream_->start(); status != kAudioNoError)
        return std::unexpected(streamError(status));
    return {};
}

// With 48 kHz stereo float, a frame is 8 bytes and 50 ms are 19200 bytes. A tap of 1024 frames
// needs 8192 bytes, so 19200 is asked for; one of 4800 frames needs 38400 and gets that. Without a
// tap, 1024 frames are assumed.
std::uint32_t PulseAudioEngine::fragmentBytes() const {
    const std::size_t frames = bufferFrames_ != 0 ? bufferFrames_ : 1024;
    return static_cast<std::uint32_t>(
        std::max(frames * pa_frame_size(&source_->sampleSpec),
                 pa_usec_to_bytes(kLeastFragmentUsec, &source_->sampleSpec)));
}

// Leaves pending_ alone: a part-filled buffer goes out when the tap is removed.
void PulseAudioEngine::stop() {
    if (stream_) stream_->stop();
}

bool PulseAudioEngine::isRunning() const { return stream_ && stream_->isRunning(); }

void PulseAudioEngine::setFailureHandler(AudioCaptureFailureBlock block) {
    PulseConnection::Lock lock(*connection_);
    failureHandler_ = std::move(block);
}

// With a tap of 1024 frames and an empty pending_, a read of 2400 frames yields two full buffers
// and leaves 352 frames waiting for the next read.
void PulseAudioEngine::deliver(const std::byte* data, std::size_t bytes) {
    if (!block_) return;
    const std::size_t frameBytes = tapFormat_.streamDescription().bytesPerFrame;
    if (frameBytes == 0) return;
    while (bytes >= frameBytes) {
        if (!pending_) {
            pending_ = PcmBuffer::make(tapFormat_, bufferFrames_);
            if (!pending_) return;
            pending_->setFrameLength(0);
        }
        const std::uint32_t filled = pending_->frameLength();
        // Takes what the read still holds or what the buffer has room for, whichever is less, so
        // the copy cannot run past the buffer's end.
        const auto frames = static_cast<std::uint32_t>(
            std::min<std::size_t>(bytes / frameBytes, bufferFrames_ - filled));
        const std::size_t length = std::size_t{frames} * frameBytes;
        auto* target = static_cast<std::byte*>(pending_->mutableAudioBufferList()[0].data);
        std::memcpy(target + filled * frameBytes, data, length);
        pending_->setFrameLength(filled + frames);
        if (pending_->frameLength() == bufferFrames_) {
            // The block gets the buffer itself, not a copy, so the next round makes a new one
            // instead of writing into frames already handed over.
            block_(std::move(pending_));
            pending_.reset();
        }
        data += length;
        bytes -= length;
    }
}

void PulseAudioEngine::flushPending() {
    if (block_ && pending_ && pending_->frameLength() > 0) block_(std::move(pending_));
    pending_.reset();
}
