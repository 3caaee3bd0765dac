/*
 * Allocates PCM memory as one block per buffer of the format and keeps a buffer list whose entries
 * point into those blocks. `make` checks the size before the private constructor runs;
 * `setFrameLength` later keeps the byte sizes in step with the valid frames.
 */
#include "platform/pcm_buffer.h"

#include <algorithm>
#include <limits>
#include <new>

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    // Computed in 64 bits so that an oversized request is seen here, before the constructor
    // repeats the product in 32 bits.
    const std::uint64_t frameBytes =
        std::uint64_t{format.bytesPerSample()} * format.channelsPerBuffer();
    if (frameBytes == 0 || frameBytes * frameCapacity > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    try {
        return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    bufferCapacityBytes_ = format.bytesPerSample() * format.channelsPerBuffer() * frameCapacity;
    const std::uint32_t count = format.bufferCount();
    storage_.resize(count);
    buffers_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Whole floats, so the memory is aligned for every sample type.
        storage_[i].resize((bufferCapacityBytes_ + sizeof(float) - 1) / sizeof(float));
        // A new buffer lists its full capacity as `dataByteSize` while `frameLength_` is still 0;
        // the two agree once `setFrameLength` is called.
        buffers_[i] = AudioBuffer{.numberChannels = format.channelsPerBuffer(),
                                  .dataByteSize = bufferCapacityBytes_,
                                  .data = storage_[i].data()};
    }
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
    const std::uint32_t bytes =
        frameLength_ * format_.bytesPerSample() * format_.channelsPerBuffer();
    for (AudioBuffer& buffer : buffers_) buffer.dataByteSize = bytes;
}

// Without interleaving each channel has its own buffer, so the channel number is also the storage
// index.
float* PcmBuffer::floatChannelData(std::uint32_t channel) {
    if (format_.commonFormat() != CommonFormat::float32 || format_.isInterleaved() ||
        channel >= buffers_.size())
        return nullptr;
    return storage_[channel].data();
}

const float* PcmBuffer::floatChannelData(std::uint32_t channel) const {
    return const_cast<PcmBuffer*>(this)->floatChannelData(channel);
}
