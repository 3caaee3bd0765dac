#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio_units.h"
#include "bridge_payloads.h"
#include "capture_errors.h"
#include "platform/audio_format.h"
#include "unique_fd.h"
#include "wave_header.h"

/// Writes one recording as a 16-bit PCM, 2-channel, 48 kHz WAV file. While recording, the header's
/// two sizes are brought up to date every `kHeaderRefreshInterval`, so a file cut short by a kill
/// or a power cut is a valid WAV of everything written up to the last update; `finalize` writes
/// the final sizes. Appended frames reach the file in blocks of about `kWriteBlockBytes` (a write
/// per mixer tick cost more than the mixing), always before the header claims them.
class WaveWriter {
  public:
    static constexpr std::chrono::milliseconds kHeaderRefreshInterval{500};
    /// 100 ms of frames.
    static constexpr std::size_t kWriteBlockBytes = kWaveByteRate / 10;

    /// Creates missing parent directories (0700), replaces an existing file and writes the first
    /// header. The file is the user's alone (0600).
    static std::expected<WaveWriter, CaptureError> init(const std::string& outputPath);

    WaveWriter(WaveWriter&& other) noexcept = default;
    WaveWriter& operator=(WaveWriter&&) = delete;
    WaveWriter(const WaveWriter&) = delete;
    /// Closes the file if still open (it stays on disk).
    ~WaveWriter() = default;

    /// Converts the first `frameCount` samples of each channel and writes them with the next
    /// block. A failed write keeps on disk the appends that fit whole and drops the others from
    /// the counts (no partial frames), so later appends still fit.
    std::expected<void, CaptureError> append(std::span<const float> left,
                                             std::span<const float> right, Frames frameCount);
    /// Writes what the appends gathered; fails as `append` does.
    std::expected<void, CaptureError> flush();
    /// Rewrites the header and closes the file; on a closed writer only computes the result.
    std::expected<StopResult, CaptureError> finalize(double durationSeconds);
    /// Closes the file if open and deletes it; never fails.
    void discard();

    /// The header for `dataByteCount` sample bytes in any format (the writer's own is 48000 Hz,
    /// 2 channels, 16 bits); the layout is the one the main program repairs, in wave_header.h.
    static constexpr auto& makeHeader = make_wave_header;

    const std::filesystem::path& outputURL() const { return outputURL_; }
    const AudioFormat& targetFormat() const { return targetFormat_; }
    Bytes dataByteCount() const { return dataByteCount_; }
    Frames frameCount() const { return frameCount_; }

  private:
    explicit WaveWriter(std::filesystem::path outputURL);

    std::filesystem::path outputURL_;
    AudioFormat targetFormat_;
    UniqueFd handle_;
    bool didFinalize_ = false;
    Bytes dataByteCount_;
    Frames frameCount_;
    std::chrono::steady_clock::time_point headerRefreshedAt_;
    /// Converted frames not yet written, and the size of each append among them.
    std::vector<std::uint8_t> pending_;
    std::vector<Bytes> pendingAppends_;
    /// Sample bytes on disk.
    Bytes writtenBytes_;
};
