#include "wave_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "private_files.h"

namespace {

constexpr double kWaveSampleRate = 48000.0;
constexpr std::uint16_t kWaveChannels = 2;
constexpr std::uint16_t kWaveBits = 16;

PlatformError fileError(int error, const std::string& what, const std::filesystem::path& path) {
    return PlatformError{error, what + " \"" + path.string() + "\": " + std::strerror(error)};
}

PlatformError fileError(const std::error_code& error, const std::string& what,
                        const std::filesystem::path& path) {
    return PlatformError{error.value(), what + " \"" + path.string() + "\": " + error.message()};
}

std::expected<void, PlatformError> writeAll(int fd, const std::uint8_t* data, std::size_t size,
                                            const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fileError(errno, "Could not write to", path));
        if (n == 0) return std::unexpected(fileError(EIO, "Could not write to", path));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

void put16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t saturated32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

/// `WaveWriter::pcmSample`, inlined into the append loop.
inline std::int16_t sampleOf(float value) {
    if (std::isnan(value)) return 0;
    if (value > 1.0f) value = 1.0f;
    if (value <= -1.0f) value = -1.0f;
    if (value >= 1.0f) return 32767;
    if (value <= -1.0f) return -32768;
    // Rounds half away from zero as lroundf does, without its call per sample: a float's
    // fractional part is exact, and |scaled| < 32767 fits the int.
    const float scaled = value * 32767.0f;
    const auto whole = static_cast<std::int32_t>(scaled);
    const float fraction = scaled - static_cast<float>(whole);
    return static_cast<std::int16_t>(whole + (fraction >= 0.5f) - (fraction <= -0.5f));
}

}  // namespace

WaveWriter::WaveWriter(std::filesystem::path outputURL)
    : outputURL_(std::move(outputURL)), targetFormat_(AudioFormat::standardStereo48k()) {}

WaveWriter::WaveWriter(WaveWriter&& other) noexcept
    : outputURL_(std::move(other.outputURL_)),
      targetFormat_(other.targetFormat_),
      handle_(std::exchange(other.handle_, -1)),
      didFinalize_(other.didFinalize_),
      dataByteCount_(other.dataByteCount_),
      frameCount_(other.frameCount_),
      headerRefreshedAt_(other.headerRefreshedAt_),
      pending_(std::move(other.pending_)),
      pendingAppends_(std::move(other.pendingAppends_)),
      writtenBytes_(other.writtenBytes_) {}

WaveWriter::~WaveWriter() {
    if (handle_ >= 0) ::close(handle_);
}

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
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
    writer.handle_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer.handle_ < 0) return std::unexpected(WaveWriterError::outputFileHandleUnavailable);

    const auto header = makeHeader(0, kWaveSampleRate, kWaveChannels, kWaveBits);
    if (auto written = writeAll(writer.handle_, header.data(), header.size(), path); !written)
        return std::unexpected(written.error());
    writer.headerRefreshedAt_ = std::chrono::steady_clock::now();
    return writer;
}

std::int16_t WaveWriter::pcmSample(float value) { return sampleOf(value); }

std::expected<void, CaptureError> WaveWriter::append(std::span<const float> left,
                                                     std::span<const float> right,
                                                     std::int64_t frameCount) {
    if (frameCount < 0 || left.size() < static_cast<std::uint64_t>(frameCount) ||
        right.size() < static_cast<std::uint64_t>(frameCount))
        return std::unexpected(WaveWriterError::invalidTargetFormat);
    if (handle_ < 0) return std::unexpected(fileError(EBADF, "Could not write to", outputURL_));
    const auto frames = static_cast<std::size_t>(frameCount);
    if (frames == 0) return {};
    const std::size_t offset = pending_.size();
    pending_.resize(offset + frames * 4);
    std::uint8_t* bytes = pending_.data() + offset;
    for (std::size_t i = 0; i < frames; ++i) {
        put16(&bytes[4 * i], static_cast<std::uint16_t>(sampleOf(left[i])));
        put16(&bytes[4 * i + 2], static_cast<std::uint16_t>(sampleOf(right[i])));
    }
    pendingAppends_.push_back(frames * 4);
    dataByteCount_ += frames * 4;
    frameCount_ += frames;
    const auto now = std::chrono::steady_clock::now();
    const bool refreshDue = now - headerRefreshedAt_ >= kHeaderRefreshInterval;
    if (pending_.size() >= kWriteBlockBytes || refreshDue) {
        if (auto written = flush(); !written) return written;
    }
    if (refreshDue) {
        refreshHeaderSizes();
        headerRefreshedAt_ = now;
    }
    return {};
}

std::expected<void, CaptureError> WaveWriter::flush() {
    if (pending_.empty()) return {};
    auto written = writeAll(handle_, pending_.data(), pending_.size(), outputURL_);
    if (written) {
        writtenBytes_ += pending_.size();
    } else {
        // A full disk may have taken part of the block: cut it off, then put back as many whole
        // appends as still fit, so that the data stays whole frames and a later write lands where
        // the header says the data ends.
        const auto cut = [this] {
            const auto end = static_cast<off_t>(kHeaderSize + writtenBytes_);
            [[maybe_unused]] const int truncated = ::ftruncate(handle_, end);
            ::lseek(handle_, end, SEEK_SET);
        };
        cut();
        std::size_t at = 0;
        for (const std::size_t size : pendingAppends_) {
            if (!writeAll(handle_, pending_.data() + at, size, outputURL_)) {
                cut();
                break;
            }
            writtenBytes_ += size;
            at += size;
        }
        dataByteCount_ = writtenBytes_;
        frameCount_ = writtenBytes_ / 4;
    }
    pending_.clear();
    pendingAppends_.clear();
    if (!written) return std::unexpected(written.error());
    return {};
}

void WaveWriter::refreshHeaderSizes() {
    const auto header = makeHeader(dataByteCount_, kWaveSampleRate, kWaveChannels, kWaveBits);
    constexpr std::size_t kRiffSizeOffset = 4;
    constexpr std::size_t kDataSizeOffset = 40;
    for (const std::size_t offset : {kRiffSizeOffset, kDataSizeOffset})
        if (::pwrite(handle_, &header[offset], 4, static_cast<off_t>(offset)) != 4) return;
}

std::expected<StopResult, CaptureError> WaveWriter::finalize(double durationSeconds) {
    if (!didFinalize_) {
        if (auto written = flush(); !written) return std::unexpected(written.error());
        if (::lseek(handle_, 0, SEEK_SET) != 0)
            return std::unexpected(fileError(errno, "Could not seek in", outputURL_));
        const auto header = makeHeader(dataByteCount_, kWaveSampleRate, kWaveChannels, kWaveBits);
        if (auto written = writeAll(handle_, header.data(), header.size(), outputURL_); !written)
            return std::unexpected(written.error());
        const int closed = ::close(std::exchange(handle_, -1));
        if (closed != 0) return std::unexpected(fileError(errno, "Could not close", outputURL_));
        didFinalize_ = true;
    }
    return StopResult{.durationSeconds = std::max(
                          durationSeconds, static_cast<double>(frameCount_) / kWaveSampleRate),
                      .sizeBytes = dataByteCount_ + kHeaderSize,
                      .error = std::nullopt};
}

void WaveWriter::discard() {
    if (handle_ >= 0) ::close(std::exchange(handle_, -1));
    std::error_code ignored;
    std::filesystem::remove(outputURL_, ignored);
    didFinalize_ = true;
}

std::array<std::uint8_t, WaveWriter::kHeaderSize> WaveWriter::makeHeader(
    std::uint64_t dataByteCount, double sampleRate, std::uint16_t channelCount,
    std::uint16_t bitsPerSample) {
    // A rate the field cannot hold is saturated (not-a-number as 0): converting it as it is
    // would be undefined.
    const std::uint32_t rate =
        !(sampleRate > 0) ? 0
        : sampleRate >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                     : static_cast<std::uint32_t>(sampleRate);
    const std::uint32_t byteRate = rate * channelCount * bitsPerSample / 8;
    const auto blockAlign = static_cast<std::uint16_t>(channelCount * (bitsPerSample / 8));
    std::array<std::uint8_t, kHeaderSize> header{};
    std::memcpy(&header[0], "RIFF", 4);
    // The RIFF size is the data and 36 bytes of header, saturated like the data size.
    put32(&header[4], saturated32(std::max(dataByteCount, dataByteCount + 36)));
    std::memcpy(&header[8], "WAVE", 4);
    std::memcpy(&header[12], "fmt ", 4);
    put32(&header[16], 16);
    put16(&header[20], 1);
    put16(&header[22], channelCount);
    put32(&header[24], rate);
    put32(&header[28], byteRate);
    put16(&header[32], blockAlign);
    put16(&header[34], bitsPerSample);
    std::memcpy(&header[36], "data", 4);
    put32(&header[40], saturated32(dataByteCount));
    return header;
}
