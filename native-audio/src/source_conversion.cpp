/*
 * Turns a source's audio into 48 kHz stereo buffers that outlive the callback they came from. A
 * system buffer list is measured, checked, copied into an owned buffer and passed on to convert(),
 * which can also be called directly with a buffer already owned. The caller holds the converter
 * and passes it in by reference, so it lasts from one buffer to the next. Each failure comes back
 * as an error value, and no partly filled buffer is returned.
 */
#include "source_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace SourceConversion {

namespace {

AudioTapSessionError formatError(const char* detail) {
    return AudioTapSessionError::invalidAudioFormat(detail);
}

}  // namespace

std::expected<std::uint32_t, CaptureError> frameCount(std::span<const AudioBuffer> list,
                                                      const AudioFormat& format) {
    const std::uint32_t bytesPerFrame = format.streamDescription().bytesPerFrame;
    // Checked before the division below, which would otherwise divide by zero.
    if (bytesPerFrame == 0)
        return std::unexpected(formatError("The aggregate device reported zero bytes per frame."));
    if (list.empty()) return 0U;
    // Rounds down, so a trailing partial frame is not counted: 4100 bytes at 8 per frame give 512.
    // Only the first buffer is measured.
    return list[0].dataByteSize / bytesPerFrame;
}

std::expected<std::shared_ptr<PcmBuffer>, CaptureError> makeOwnedSystemBuffer(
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
    // The copy below pairs buffers by index, so both lists must have the same number of them.
    if (list.size() != target.size())
        return std::unexpected(
            formatError("Unexpected AudioBufferList layout from the system tap."));
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].data == nullptr || target[i].data == nullptr)
            return std::unexpected(formatError("System tap buffer data was unexpectedly nil."));
        // Must come before the memcpy, which would otherwise write past the end of the owned
        // buffer. It matters for later buffers, whose sizes played no part in the frame count.
        if (list[i].dataByteSize > owned->bufferCapacityBytes())
            return std::unexpected(
                formatError("Owned system buffer was smaller than the callback payload."));
        std::memcpy(target[i].data, list[i].data, list[i].dataByteSize);
        target[i].dataByteSize = list[i].dataByteSize;
    }
    // convert() sizes its output from this length, so it is set before the hand-over.
    owned->setFrameLength(*frames);
    return convert(std::move(owned), converter);
}

std::optional<std::uint32_t> convertedCapacity(double sourceRate, std::uint32_t frameLength) {
    const double ratio = AudioFormat::standardStereo48k().sampleRate() / sourceRate;
    // 512 frames at 44100 Hz give 557.28, rounded up to 558 so that the last fraction has room. A
    // source rate of zero gives infinity or NaN, which the next check rejects before the cast to
    // an integer.
    const double capacity = std::ceil(ratio * static_cast<double>(frameLength));
    if (!std::isfinite(capacity) || capacity < 0 ||
        capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(capacity), 1);
}

std::expected<std::shared_ptr<PcmBuffer>, CaptureError> convert(
    std::shared_ptr<PcmBuffer> buffer, std::unique_ptr<AudioConverter>& converter) {
    const AudioFormat target = AudioFormat::standardStereo48k();
    if (buffer->format() == target) return buffer;
    // A kept converter is not compared with the buffer's format, so one slot must only be given
    // buffers of one input format.
    if (!converter) {
        converter = AudioConverter::create(buffer->format(), target);
        if (!converter)
            return std::unexpected(formatError("Unable to create an AVAudioConverter."));
    }
    const auto capacity = convertedCapacity(buffer->format().sampleRate(), buffer->frameLength());
    std::shared_ptr<PcmBuffer> output = capacity ? PcmBuffer::make(target, *capacity) : nullptr;
    if (!output)
        return std::unexpected(formatError("Unable to allocate the converted PCM buffer."));

    // The converter may ask for input more than once in a call. The flag gives it the buffer the
    // first time and ends the stream after that, so no samples are converted twice.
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
    // Looked at before the status, so the platform's own error is passed on rather than the
    // general message below.
    if (error) return std::unexpected(*error);
    switch (status) {
        case AudioConverterOutputStatus::haveData:
        // Running dry is a success here, since the one input buffer may not fill the rounded-up
        // output.
        case AudioConverterOutputStatus::inputRanDry:
        case AudioConverterOutputStatus::endOfStream:
            return output;
        case AudioConverterOutputStatus::error:
            return std::unexpected(
                formatError("AVAudioConverter returned an error while converting audio."));
    }
    return std::unexpected(formatError("AVAudioConverter returned an unknown status."));
}

}  // namespace SourceConversion
