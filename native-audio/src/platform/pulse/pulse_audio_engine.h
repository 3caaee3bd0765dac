#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio_platform.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_record_stream.h"

/// The microphone: a record stream on the server's default source, in that source's own format.
/// Buffers of the tap's size go to the tap block on the main-loop thread; removing the tap hands
/// over the last, shorter one.
class PulseAudioEngine final : public AudioEngine {
  public:
    explicit PulseAudioEngine(std::shared_ptr<PulseConnection> connection);
    ~PulseAudioEngine() override;

    /// The default source's format, which the engine then records; no channels when the server
    /// cannot be reached or names no default source.
    AudioFormat inputFormat(std::uint32_t bus) override;
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                    AudioNodeTapBlock block) override;
    void removeTap(std::uint32_t bus) override;
    void prepare() override {}
    std::expected<void, PlatformError> start() override;
    void stop() override;
    bool isRunning() const override;
    void setFailureHandler(AudioCaptureFailureBlock block) override;

  private:
    /// Reads the default source and its format; the server's status on failure.
    OSStatus resolveSource();
    /// The fragment asked of the server: a tap buffer, at least 50 ms.
    std::uint32_t fragmentBytes() const;
    /// Gathers what one read brought into buffers of the tap's size and hands over each full one
    /// (main-loop thread, lock held).
    void deliver(const std::byte* data, std::size_t bytes);
    /// Hands over the buffer being filled, if it holds any frames (main-loop thread).
    void flushPending();

    std::shared_ptr<PulseConnection> connection_;
    std::optional<PulseConnection::SourceDetails> source_;
    AudioFormat sourceFormat_;
    std::unique_ptr<PulseRecordStream> stream_;
    // Read on the main-loop thread: written only with its lock held.
    AudioNodeTapBlock block_;
    AudioFormat tapFormat_;
    std::uint32_t bufferFrames_ = 0;
    std::shared_ptr<PcmBuffer> pending_;
    AudioCaptureFailureBlock failureHandler_;
};
