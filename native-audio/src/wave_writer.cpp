#include "wave_writer.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "file_sync.h"
#include "pcm_sample.h"
#include "private_files.h"
#include "wave_header.h"
#include "write_all.h"

namespace {

constexpr std::size_t kSampleBytes = kWaveBitsPerSample / 8;

PlatformError fileError(int error, const std::string& what, const std::filesystem::path& path) {
    return PlatformError{error, what + " \"" + path.string() + "\": " + std::strerror(error)};
}

PlatformError fileError(const std::error_code& error, const std::string& what,
                        const std::filesystem::path& path) {
    return PlatformError{error.value(), what + " \"" + path.string() + "\": " + error.message()};
}

/// `write_all`, failing with the file named.
std::expected<void, PlatformError> writeBytes(const UniqueFd& fd,
                                              std::span<const std::uint8_t> bytes,
                                              const std::filesystem::path& path) {
    if (auto written = write_all(fd.get(), std::as_bytes(bytes)); !written)
        return std::unexpected(fileError(written.error(), "Could not write to", path));
    return {};
}

/// A failure to put `path` (a file, or a folder when `what` says so) on the disk.
PlatformError diskError(const std::error_code& error, const std::string& what,
                        const std::filesystem::path& path) {
    return PlatformError{error.value(),
                         what + " \"" + path.string() + "\" to disk: " + error.message()};
}

/// The folder whose entry names the file.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

/// The header's count of sample bytes; the writer's count never goes below zero.
std::uint64_t headerDataBytes(Frames frames) {
    return static_cast<std::uint64_t>(toBytes(frames).count());
}

WaveHeader headerFor(Frames frames) {
    return make_wave_header(headerDataBytes(frames), kWaveSampleRate, kWaveChannelCount,
                            kWaveBitsPerSample);
}

/// The result for a file of `frames`. The recording's duration: the time it ran, or what the
/// file holds when that is longer.
StopResult resultFor(std::chrono::duration<double> elapsed, Frames frames) {
    return StopResult{.durationSeconds = std::max(
                          elapsed.count(), static_cast<double>(frames.count()) / kWaveSampleRate),
                      .sizeBytes = headerDataBytes(frames) + kWaveHeaderSize,
                      .error = std::nullopt};
}

/// Takes the lock of the new file at `path`, open as `fd`, and checks that the name is still
/// the file's. A file system without locks leaves the file unlocked: the recording goes on.
std::expected<void, PlatformError> lockForWriting(const UniqueFd& fd,
                                                  const std::filesystem::path& path) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP) return {};
        return std::unexpected(fileError(errno, "Could not lock", path));
    }
    struct stat opened{};
    struct stat named{};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(fileError(errno, "Could not lock", path));
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return std::unexpected(fileError(ENOENT, "Could not lock", path));
    return {};
}

void put16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

WaveWriter::WaveWriter(std::filesystem::path outputURL)
    : outputURL_(std::move(outputURL)), targetFormat_(AudioFormat::standardStereo48k()) {}

std::expected<WaveWriter, CaptureError> WaveWriter::init(const std::string& outputPath) {
    WaveWriter writer{std::filesystem::path(outputPath)};
    const std::filesystem::path& path = writer.outputURL_;

    std::error_code error;
    if (path.has_parent_path()) {
        if (auto made = create_private_directories(path.parent_path()); !made) {
            // Something other than a folder in the way.
            const std::error_code cause = made.error() == std::errc::file_exists
                                              ? std::make_error_code(std::errc::not_a_directory)
                                              : made.error();
            return std::unexpected(
                fileError(cause, "Could not create the folder", path.parent_path()));
        }
    }
    const auto status = std::filesystem::symlink_status(path, error);
    if (std::filesystem::exists(status)) {
        // Only a file is replaced: a directory or a device at the path is never removed.
        if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status))
            return std::unexpected(fileError(EISDIR, "Could not replace", path));
        std::filesystem::remove(path, error);
        if (error) return std::unexpected(fileError(error, "Could not remove", path));
    }
    // Made new, so nothing put at the path since the removal is followed or written to.
    auto made = create_private_file(path);
    if (!made) return std::unexpected(WaveWriterError::outputFileHandleUnavailable);
    writer.handle_ = std::move(*made);
    // Held for as long as the file is written; the kernel lets go of it however the program ends.
    // The main program never touches a file whose lock is held. Taken before the header is
    // written, so that a file it finds free and removes (no more than a header) is never this
    // one: the name must still be the file's once the lock is held.
    if (auto locked = lockForWriting(writer.handle_, path); !locked)
        return std::unexpected(locked.error());
    // A recording found after a power cut needs its name in the folder too. Tried again at the
    // stop when it fails here.
    writer.folderSynced_ = sync_directory(folderOf(path)).has_value();

    if (auto written = writeBytes(writer.handle_, headerFor(Frames{0}), path); !written)
        return std::unexpected(written.error());
    writer.headerRefreshedAt_ = std::chrono::steady_clock::now();
    return writer;
}

std::expected<void, CaptureError> WaveWriter::append(std::span<const float> left,
                                                     std::span<const float> right,
                                                     Frames frameCount) {
    if (frameCount < Frames{0} || left.size() < static_cast<std::uint64_t>(frameCount.count()) ||
        right.size() < static_cast<std::uint64_t>(frameCount.count()))
        return std::unexpected(WaveWriterError::invalidTargetFormat);
    if (!handle_) return std::unexpected(fileError(EBADF, "Could not write to", outputURL_));
    if (frameCount == Frames{0}) return {};
    const auto frames = static_cast<std::size_t>(frameCount.count());
    const Bytes bytes = toBytes(frameCount);
    const std::size_t offset = pending_.size();
    pending_.resize(offset + static_cast<std::size_t>(bytes.count()));
    std::uint8_t* frame = pending_.data() + offset;
    for (std::size_t i = 0; i < frames; ++i, frame += kWaveBytesPerFrame) {
        put16(frame, static_cast<std::uint16_t>(pcmSample(left[i])));
        put16(frame + kSampleBytes, static_cast<std::uint16_t>(pcmSample(right[i])));
    }
    pendingAppends_.push_back(frameCount);
    const auto now = std::chrono::steady_clock::now();
    const bool refreshDue = now - headerRefreshedAt_ >= kHeaderRefreshInterval;
    if (pending_.size() >= kWriteBlockBytes || refreshDue) {
        if (auto written = flush(); !written) return written;
    }
    if (refreshDue) {
        // A failure is left to the next refresh or to `finalize`.
        (void)write_wave_sizes(handle_.get(), headerDataBytes(onDisk_));
        headerRefreshedAt_ = now;
    }
    return {};
}

std::expected<void, CaptureError> WaveWriter::flush() {
    if (pending_.empty()) return {};
    auto written = writeBytes(handle_, pending_, outputURL_);
    if (written) {
        onDisk_ += framesIn(Bytes{std::ssize(pending_)});
    } else {
        // A full disk may have taken part of the block: cut it off, then put back as many whole
        // appends as still fit, so that the data stays whole frames and a later write lands where
        // the header says the data ends.
        const auto cut = [this] {
            const auto end = static_cast<off_t>(kWaveHeaderSize) + toBytes(onDisk_).count();
            [[maybe_unused]] const int truncated = ::ftruncate(handle_.get(), end);
            ::lseek(handle_.get(), end, SEEK_SET);
        };
        cut();
        std::size_t at = 0;
        for (const Frames appended : pendingAppends_) {
            const auto size = static_cast<std::size_t>(toBytes(appended).count());
            if (!writeBytes(handle_, std::span(pending_).subspan(at, size), outputURL_)) {
                cut();
                break;
            }
            onDisk_ += appended;
            at += size;
        }
    }
    pending_.clear();
    pendingAppends_.clear();
    if (!written) return std::unexpected(written.error());
    return {};
}

std::expected<StopResult, CaptureError> WaveWriter::finalize(
    std::chrono::duration<double> elapsed) {
    if (!didFinalize_) {
        if (auto written = flush(); !written) return std::unexpected(written.error());
        if (::lseek(handle_.get(), 0, SEEK_SET) != 0)
            return std::unexpected(fileError(errno, "Could not seek in", outputURL_));
        if (auto written = writeBytes(handle_, headerFor(onDisk_), outputURL_); !written)
            return std::unexpected(written.error());
        // The stop result tells the main program that the recording is there to keep: it must
        // be, also after a power cut that comes right after. Whatever fails here, the file is
        // finished and closed, and the result names the first failure.
        std::optional<PlatformError> failure;
        if (auto synced = sync_file_data(handle_.get()); !synced)
            failure = diskError(synced.error(), "Could not flush", outputURL_);
        if (!folderSynced_) {
            auto synced = sync_directory(folderOf(outputURL_));
            if (!synced && !failure)
                failure =
                    diskError(synced.error(), "Could not flush the folder", folderOf(outputURL_));
            folderSynced_ = synced.has_value();
        }
        if (auto closed = handle_.close(); !closed && !failure)
            failure = fileError(closed.error(), "Could not close", outputURL_);
        didFinalize_ = true;
        if (failure) {
            StopResult result = resultFor(elapsed, onDisk_);
            result.error = failure->localizedDescription;
            return result;
        }
    }
    return resultFor(elapsed, onDisk_);
}

void WaveWriter::discard() {
    handle_.reset();
    std::error_code ignored;
    std::filesystem::remove(outputURL_, ignored);
    didFinalize_ = true;
}
