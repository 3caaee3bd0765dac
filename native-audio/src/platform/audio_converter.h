#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"
#include "platform/platform_error.h"

/// What an input block answers when the converter asks for more input.
enum class AudioConverterInputStatus : std::int32_t {
    haveData = 0,
    noDataNow = 1,
    endOfStream = 2
};

/// How a conversion ended.
enum class AudioConverterOutputStatus : std::int32_t {
    haveData = 0,
    inputRanDry = 1,
    endOfStream = 2,
    error = 3,
};

/// Hands the converter its next input buffer and sets the status (null unless `haveData`).
using AudioConverterInputBlock =
    std::function<std::shared_ptr<const PcmBuffer>(AudioConverterInputStatus& status)>;

/// Converts one source format (int16, int32 or float32; interleaved or not; any channel count;
/// any rate) to a float32 non-interleaved mono or stereo format. A mono source feeds both output
/// channels; of more than two channels the first two are kept. Rate conversion runs through
/// libsoxr. The converter is a continuous stream: its filter state and any input it could not
/// yet turn into output carry over to the next call, so consecutive buffers join seamlessly.
/// "End of stream" from the input block ends one call and does not flush the filter.
class AudioConverter {
  public:
    /// None when either format is not supported.
    static std::unique_ptr<AudioConverter> create(const AudioFormat& source,
                                                  const AudioFormat& target);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    /// Fills `output` (its frame length is set to what was written) with converted input that
    /// `input` hands over until it answers something other than `haveData` or `output` is full.
    /// A resampler failure sets `error` and returns `AudioConverterOutputStatus::error`.
    AudioConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                       const AudioConverterInputBlock& input);

    const AudioFormat& sourceFormat() const { return source_; }
    const AudioFormat& targetFormat() const { return target_; }

    struct Resampler;

  private:
    AudioConverter(const AudioFormat& source, const AudioFormat& target);
    void appendInput(const PcmBuffer& buffer);
    std::uint32_t drainInto(PcmBuffer& output, std::uint32_t written,
                            std::optional<PlatformError>& error);

    AudioFormat source_;
    AudioFormat target_;
    /// 1 for a mono source, else 2: the channels that pass through the converter.
    std::uint32_t channels_;
    std::unique_ptr<Resampler> resampler_;
    /// Source frames (as float, per channel) not yet consumed.
    std::vector<float> pending_[2];
    std::size_t pendingStart_ = 0;
};
