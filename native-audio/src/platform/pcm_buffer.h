#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio_format.h"

/// One buffer of a buffer list: `numberChannels` interleaved channels, `dataByteSize` valid
/// bytes at `data`. In a callback's input list `data` may be null (the session checks).
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};

/// A block of PCM audio in one format: `bufferCount()` buffers of `frameCapacity` frames each, of
/// which the first `frameLength` hold audio. Owns its memory.
class PcmBuffer {
  public:
    /// A zero-filled buffer; null when the byte size does not fit 32 bits or memory runs out.
    static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    /// Sets the valid frames (at most the capacity) and every buffer's `dataByteSize` to match.
    void setFrameLength(std::uint32_t frames);

    /// The buffer list; a writer may change each `dataByteSize` up to `bufferCapacityBytes()`.
    std::span<AudioBuffer> mutableAudioBufferList() { return buffers_; }
    std::span<const AudioBuffer> audioBufferList() const { return buffers_; }
    /// Bytes that each buffer of the list can hold.
    std::uint32_t bufferCapacityBytes() const { return bufferCapacityBytes_; }

    /// Samples of one channel for float32 non-interleaved formats; null otherwise or out of range.
    float* floatChannelData(std::uint32_t channel);
    const float* floatChannelData(std::uint32_t channel) const;

  private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    AudioFormat format_;
    std::uint32_t frameCapacity_ = 0;
    std::uint32_t frameLength_ = 0;
    std::uint32_t bufferCapacityBytes_ = 0;
    std::vector<std::vector<float>> storage_;
    std::vector<AudioBuffer> buffers_;
};
