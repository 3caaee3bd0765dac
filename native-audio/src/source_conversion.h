#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "capture_errors.h"
#include "platform/audio_converter.h"
#include "platform/audio_platform.h"

/// What a source's buffers go through before they wait to be mixed: a system callback's buffer
/// list is copied into a buffer of the session's own (the list is the device's only for the
/// call), and every buffer is converted to the writer's format through its source's converter.
namespace SourceConversion {

/// Bytes of the first buffer divided by the format's bytes per frame.
std::expected<std::uint32_t, CaptureError> frameCount(std::span<const AudioBuffer> list,
                                                      const AudioFormat& format);
/// Copies a callback's buffer list into an owned buffer and converts it.
std::expected<std::shared_ptr<PcmBuffer>, CaptureError> makeOwnedSystemBuffer(
    std::span<const AudioBuffer> list, const AudioFormat& sourceFormat,
    std::unique_ptr<AudioConverter>& converter);
/// The buffer in the writer's format: itself when already so, else through the slot's
/// converter (made on first use, then kept for the source's later buffers).
std::expected<std::shared_ptr<PcmBuffer>, CaptureError> convert(
    std::shared_ptr<PcmBuffer> buffer, std::unique_ptr<AudioConverter>& converter);
/// ceil(target rate / source rate x frames), at least 1; none when not a 32-bit count.
std::optional<std::uint32_t> convertedCapacity(double sourceRate, std::uint32_t frameLength);

}  // namespace SourceConversion
