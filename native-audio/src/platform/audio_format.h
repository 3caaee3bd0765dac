#pragma once

#include <cstdint>
#include <optional>

/// A linear PCM stream description, laid out as the hardware layer reports it (40 bytes).
/// Platforms fill one in for a stream they capture; the session makes an `AudioFormat` of it.
struct StreamDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    /// Bytes of one frame in one buffer: all channels when interleaved, one channel when not.
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;

    bool operator==(const StreamDescription&) const = default;
};

inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1U << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1U << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1U << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1U << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1U << 5;

/// The sample types a PCM buffer can hold.
enum class CommonFormat { other, int16, int32, float32 };

/// A PCM audio format: sample type, rate, channels and interleaving, with its stream description.
/// Two formats are equal when their stream descriptions are.
class AudioFormat {
  public:
    /// A format without channels: what an input node without a microphone reports.
    AudioFormat() = default;
    /// A packed native-endian format with the canonical stream description.
    AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                bool interleaved);

    /// The format of a linear PCM description with int16, int32 or float32 samples in native
    /// byte order at a finite positive rate and at least one channel; none for anything else.
    /// The description is kept as given (its bytes per frame included).
    static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& description);

    /// 32-bit float, 48000 Hz, 2 channels, non-interleaved: what the WAV writer takes.
    static AudioFormat standardStereo48k();

    CommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return description_.sampleRate; }
    std::uint32_t channelCount() const { return description_.channelsPerFrame; }
    bool isInterleaved() const { return interleaved_; }
    const StreamDescription& streamDescription() const { return description_; }

    /// Bytes of one sample of one channel (0 for `CommonFormat::other`).
    std::uint32_t bytesPerSample() const;
    /// Buffers in a buffer list of this format: 1 when interleaved, else one per channel.
    std::uint32_t bufferCount() const;
    /// Channels carried by each buffer of the list.
    std::uint32_t channelsPerBuffer() const;

    bool operator==(const AudioFormat& other) const { return description_ == other.description_; }

  private:
    CommonFormat commonFormat_ = CommonFormat::other;
    bool interleaved_ = false;
    StreamDescription description_{};
};
