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

    /// Creates missing parent directories (0700), replaces an existing file (a link at the path
    /// is removed, never followed), makes a new one, the user's alone (0600), takes its lock
    /// (`flock`, held until the file is closed), puts its folder's entry on the disk and writes the
    /// first header.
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
    /// Rewrites the header, puts the file on the disk (its data, and its folder's entry if that
    /// failed at `init`) and closes it; on a closed writer only computes the result. The
    /// result's duration is the recording's: `elapsed`, the time it ran, or what the file holds
    /// when that is longer. A file that could not be put on the disk (or closed) is finished and
    /// closed all the same: the result's `error` names the failure.
    std::expected<StopResult, CaptureError> finalize(std::chrono::duration<double> elapsed);
    /// Closes the file if open and deletes it; never fails.
    void discard();

    const std::filesystem::path& outputURL() const { return outputURL_; }
    const AudioFormat& targetFormat() const { return targetFormat_; }
    /// Frames appended so far (on the disk or about to be).
    Frames frameCount() const { return onDisk_ + framesIn(Bytes{std::ssize(pending_)}); }

  private:
    explicit WaveWriter(std::filesystem::path outputURL);

    std::filesystem::path outputURL_;
    AudioFormat targetFormat_;
    UniqueFd handle_;
    bool didFinalize_ = false;
    /// Whether the folder's entry for the new file is known to be on the disk.
    bool folderSynced_ = false;
    std::chrono::steady_clock::time_point headerRefreshedAt_;
    /// Frames written to the file.
    Frames onDisk_;
    /// Converted frames not yet written, and the size of each append among them.
    std::vector<std::uint8_t> pending_;
    std::vector<Frames> pendingAppends_;
};
