/*
 * Converts PCM buffers of one fixed source format into planar 32-bit floats at the target's rate.
 * `convert` pulls buffers from the input block, `appendInput` queues them as floats per channel,
 * and `drainInto` moves the queue into the output, by plain copy when the rates match and through
 * soxr when they differ. The queue, its read offset and soxr's own state last from call to call,
 * so buffers must come in stream order, and frames that do not fit one output wait for a later
 * one.
 */
#include "platform/audio_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

constexpr std::int32_t kResamplerFailed = 0x72657366;  // 'resf'

/// Reads `count` samples `stride` apart from `data` as floats into `out`. One loop per format,
/// so that each compiles to a tight loop.
template <class Sample>
void readSamples(const std::byte* data, std::size_t stride, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        Sample value;
        // Copied bytewise, because `data` is a plain byte pointer that promises no alignment for
        // `Sample`.
        std::memcpy(&value, data + i * stride * sizeof(Sample), sizeof(Sample));
        if constexpr (std::is_same_v<Sample, std::int16_t>) {
            // The full negative value maps to exactly -1: -32768 gives -1.0, 16384 gives 0.5 and
            // 32767 just under 1.
            out[i] = static_cast<float>(value) / 32768.0f;
        } else if constexpr (std::is_same_v<Sample, std::int32_t>) {
            out[i] = static_cast<float>(static_cast<double>(value) / 2147483648.0);
        } else {
            out[i] = value;
        }
    }
}

void readSamples(const std::byte* data, CommonFormat format, std::size_t stride, std::size_t count,
                 float* out) {
    switch (format) {
        case CommonFormat::int16:
            return readSamples<std::int16_t>(data, stride, count, out);
        case CommonFormat::int32:
            return readSamples<std::int32_t>(data, stride, count, out);
        case CommonFormat::float32:
            return readSamples<float>(data, stride, count, out);
        case CommonFormat::other:
            break;
    }
    // An unreadable format gives silence of the same length, so `out` is never left unwritten.
    std::fill_n(out, count, 0.0f);
}

// The rate's bounds are written so that not-a-number fails them too.
bool supportedSource(const AudioFormat& format) {
    return format.commonFormat() != CommonFormat::other && format.channelCount() > 0 &&
           format.sampleRate() > 0 && format.sampleRate() < 1e9;
}

// Planar floats are required because `drainInto` writes through one float pointer per channel.
bool supportedTarget(const AudioFormat& format) {
    return format.commonFormat() == CommonFormat::float32 && !format.isInterleaved() &&
           (format.channelCount() == 1 || format.channelCount() == 2) && format.sampleRate() > 0 &&
           format.sampleRate() < 1e9;
}

}  // namespace

// Owns the soxr handle; the null test covers a creation that failed before there was one.
struct AudioConverter::Resampler {
    soxr_t soxr = nullptr;
    ~Resampler() {
        if (soxr != nullptr) soxr_delete(soxr);
    }
};

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& source,
                                                       const AudioFormat& target) {
    if (!supportedSource(source) || !supportedTarget(target)) return nullptr;
    std::unique_ptr<AudioConverter> converter(new AudioConverter(source, target));
    if (source.sampleRate() != target.sampleRate()) {
        // The `_S` types mean split channels: soxr takes an array of channel pointers, which
        // matches the queues and the planar output.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        converter->resampler_ = std::make_unique<Resampler>();
        converter->resampler_->soxr =
            soxr_create(source.sampleRate(), target.sampleRate(), converter->channels_, &error, &io,
                        &quality, nullptr);
        // Leaving here destroys the half-built converter, and with it a handle that was created.
        if (error != nullptr || converter->resampler_->soxr == nullptr) return nullptr;
    }
    return converter;
}

// One channel is carried for a mono source and two for any other: of a six-channel source the
// first two are read and the rest ignored.
AudioConverter::AudioConverter(const AudioFormat& source, const AudioFormat& target)
    : source_(source), target_(target), channels_(source.channelCount() == 1 ? 1 : 2) {}

AudioConverter::~AudioConverter() = default;

void AudioConverter::appendInput(const PcmBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    const std::uint32_t frames = buffer.frameLength();
    const auto list = buffer.audioBufferList();
    // Every carried channel grows by the same number of frames, so the size of `pending_[0]`
    // stands for both.
    for (std::uint32_t channel = 0; channel < channels_; ++channel) {
        std::vector<float>& out = pending_[channel];
        const std::size_t at = out.size();
        out.resize(at + frames);
        if (format.isInterleaved()) {
            // A channel starts its own index in samples into the block and steps by the channel
            // count: for stereo int16 the right channel is read at bytes 2, 6, 10 and so on.
            const auto* data = static_cast<const std::byte*>(list[0].data);
            const std::size_t sampleBytes = format.bytesPerSample();
            readSamples(data + std::size_t{channel} * sampleBytes, format.commonFormat(),
                        format.channelCount(), frames, out.data() + at);
        } else {
            const auto* data = static_cast<const std::byte*>(list[channel].data);
            readSamples(data, format.commonFormat(), 1, frames, out.data() + at);
        }
    }
}

// Appends after the `written` frames already in `output` and returns the new total. On a
// resampling failure it sets `error` and returns the old total, so frames made during this call
// are not counted.
std::uint32_t AudioConverter::drainInto(PcmBuffer& output, std::uint32_t written,
                                        std::optional<PlatformError>& error) {
    const std::size_t available = pending_[0].size() - pendingStart_;
    const std::uint32_t room = output.frameCapacity() - written;
    if (room == 0) return written;
    const std::uint32_t outChannels = output.format().channelCount();
    std::size_t consumed = 0;
    std::size_t produced = 0;
    if (!resampler_) {
        produced = consumed = std::min<std::size_t>(available, room);
        for (std::uint32_t channel = 0; channel < outChannels; ++channel) {
            // A mono source has only queue 0, so the index is capped and both output channels are
            // filled from it.
            const std::vector<float>& in = pending_[std::min(channel, channels_ - 1)];
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pendingStart_), produced,
                        output.floatChannelData(channel) + written);
        }
    } else {
        // soxr may hold input back and release output over several calls: go on while it moves.
        for (;;) {
            // May be zero: soxr is still called then, since it can release output from input it
            // took earlier.
            const std::size_t left = available - consumed;
            const std::size_t space = room - produced;
            if (space == 0) break;
            const float* in[2] = {pending_[0].data() + pendingStart_ + consumed,
                                  pending_[channels_ - 1].data() + pendingStart_ + consumed};
            float* out[2] = {output.floatChannelData(0) + written + produced,
                             output.floatChannelData(outChannels - 1) + written + produced};
            std::size_t used = 0;
            std::size_t made = 0;
            const soxr_error_t failure =
                soxr_process(resampler_->soxr, in, left, &used, out, space, &made);
            if (failure != nullptr) {
                error =
                    PlatformError{kResamplerFailed, std::string("Resampling failed: ") + failure};
                return written;
            }
            // soxr writes `channels_` outputs; a mono source into stereo is copied afterwards.
            if (channels_ == 1 && outChannels == 2)
                std::copy_n(out[0], made, output.floatChannelData(1) + written + produced);
            consumed += used;
            produced += made;
            // Nothing taken and nothing made means soxr needs more input; without this exit the
            // loop would spin.
            if (used == 0 && made == 0) break;
        }
    }
    pendingStart_ += consumed;
    // Erasing from the front moves all that remains, so the offset alone advances until the queue
    // is used up or more than 65536 samples lie behind it. With 480 of 1000 samples consumed
    // nothing is erased, and the next call sees 520.
    if (pendingStart_ == pending_[0].size() || pendingStart_ > 65536) {
        for (std::uint32_t channel = 0; channel < channels_; ++channel)
            pending_[channel].erase(
                pending_[channel].begin(),
                pending_[channel].begin() + static_cast<std::ptrdiff_t>(pendingStart_));
        pendingStart_ = 0;
    }
    return written + static_cast<std::uint32_t>(produced);
}

// Fills `output` until it is full, the input stops or an error occurs. The frame length is set
// even after an error raised in the loop, and counts the frames completed before it.
AudioConverterOutputStatus AudioConverter::convert(PcmBuffer& output,
                                                   std::optional<PlatformError>& error,
                                                   const AudioConverterInputBlock& input) {
    if (!(output.format() == target_)) {
        error = PlatformError{kResamplerFailed, "The output buffer is not in the target format."};
        return AudioConverterOutputStatus::error;
    }
    // Input is always taken when offered: what does not fit this output waits for the next.
    std::uint32_t written = 0;
    AudioConverterOutputStatus status = AudioConverterOutputStatus::haveData;
    for (;;) {
        // A block that leaves the status alone thereby reports the end of the stream.
        AudioConverterInputStatus inputStatus = AudioConverterInputStatus::endOfStream;
        const std::shared_ptr<const PcmBuffer> next = input(inputStatus);
        // Data announced with a null buffer counts as no input and ends as `inputRanDry`.
        const bool more = inputStatus == AudioConverterInputStatus::haveData && next;
        if (more) {
            // Tested before queueing, because `appendInput` relies on the channel count and layout
            // that `channels_` was derived from.
            if (!(next->format() == source_)) {
                error = PlatformError{kResamplerFailed,
                                      "The input buffer is not in the converter's source format."};
                break;
            }
            appendInput(*next);
        } else {
            status = inputStatus == AudioConverterInputStatus::endOfStream
                         ? AudioConverterOutputStatus::endOfStream
                         : AudioConverterOutputStatus::inputRanDry;
        }
        // Runs even when no new input came, so frames queued by an earlier call still go out; an
        // `inputRanDry` or `endOfStream` result can therefore carry frames.
        written = drainInto(output, written, error);
        if (error || !more || written == output.frameCapacity()) break;
    }
    output.setFrameLength(written);
    return error ? AudioConverterOutputStatus::error : status;
}
