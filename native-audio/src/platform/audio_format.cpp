/*
 * Translates between a sample type plus layout and a linear PCM stream description, in both
 * directions. The constructor derives the description from its arguments, while
 * `fromStreamDescription` checks a reported one and derives sample type and interleaving from it.
 * The size queries then give the per-buffer layout from which `PcmBuffer` computes its memory.
 */
#include "platform/audio_format.h"

#include <cmath>

namespace {

// The 0 for `other` carries through `bytesPerSample`, and `PcmBuffer::make` answers such a format
// with null.
std::uint32_t bitsOf(CommonFormat format) {
    switch (format) {
        case CommonFormat::int16:
            return 16;
        case CommonFormat::int32:
        case CommonFormat::float32:
            return 32;
        case CommonFormat::other:
            break;
    }
    return 0;
}

}  // namespace

AudioFormat::AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                         bool interleaved)
    : commonFormat_(commonFormat), interleaved_(interleaved) {
    const std::uint32_t bits = bitsOf(commonFormat);
    const std::uint32_t bytes = bits / 8;
    std::uint32_t flags = kAudioFormatFlagIsPacked;
    flags |= commonFormat == CommonFormat::float32 ? kAudioFormatFlagIsFloat
                                                   : kAudioFormatFlagIsSignedInteger;
    if (!interleaved) flags |= kAudioFormatFlagIsNonInterleaved;
    // Without interleaving a frame in one buffer holds a single channel: float32 stereo gives 4
    // bytes, but 2 * 4 = 8 when interleaved.
    const std::uint32_t frameBytes = interleaved ? bytes * channelCount : bytes;
    description_ = StreamDescription{.sampleRate = sampleRate,
                                     .formatID = kAudioFormatLinearPCM,
                                     .formatFlags = flags,
                                     .bytesPerPacket = frameBytes,
                                     .framesPerPacket = 1,
                                     .bytesPerFrame = frameBytes,
                                     .channelsPerFrame = channelCount,
                                     .bitsPerChannel = bits};
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& d) {
    if (d.formatID != kAudioFormatLinearPCM || d.channelsPerFrame == 0) return std::nullopt;
    if (!std::isfinite(d.sampleRate) || d.sampleRate <= 0) return std::nullopt;
    if ((d.formatFlags & kAudioFormatFlagIsBigEndian) != 0) return std::nullopt;
    CommonFormat common = CommonFormat::other;
    // The float flag is tested first and wins if both flags are set; a width that doesn't match,
    // such as 24 bits, leaves `other` and is rejected below.
    if ((d.formatFlags & kAudioFormatFlagIsFloat) != 0) {
        if (d.bitsPerChannel == 32) common = CommonFormat::float32;
    } else if ((d.formatFlags & kAudioFormatFlagIsSignedInteger) != 0) {
        if (d.bitsPerChannel == 16) common = CommonFormat::int16;
        if (d.bitsPerChannel == 32) common = CommonFormat::int32;
    }
    if (common == CommonFormat::other) return std::nullopt;
    AudioFormat format;
    format.commonFormat_ = common;
    // One channel has nothing to interleave, so mono counts as non-interleaved here whatever its
    // flag says, and `floatChannelData` works for float32 mono. The flag in the stored description
    // stays as reported.
    format.interleaved_ =
        (d.formatFlags & kAudioFormatFlagIsNonInterleaved) == 0 && d.channelsPerFrame > 1;
    format.description_ = d;
    return format;
}

AudioFormat AudioFormat::standardStereo48k() {
    return AudioFormat(CommonFormat::float32, 48000.0, 2, false);
}

std::uint32_t AudioFormat::bytesPerSample() const { return bitsOf(commonFormat_) / 8; }

std::uint32_t AudioFormat::bufferCount() const { return interleaved_ ? 1 : channelCount(); }

// Times `bufferCount()` this gives the channel count: stereo is 1 * 2 interleaved and 2 * 1
// otherwise.
std::uint32_t AudioFormat::channelsPerBuffer() const {
    return interleaved_ ? channelCount() : (channelCount() == 0 ? 0 : 1);
}
