#pragma once

// The 44-byte header of the recordings' WAV files: a RIFF/WAVE file with one 16-byte "fmt " chunk
// of PCM and the "data" chunk right after it, every integer little-endian. The capture program
// writes it; the main program brings it up to date in a file whose writer never finalised it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

/// The format the capture program records: 16-bit PCM, 2 channels, 48000 frames a second.
inline constexpr std::uint32_t kWaveSampleRate = 48000;
inline constexpr std::uint16_t kWaveChannelCount = 2;
inline constexpr std::uint16_t kWaveBitsPerSample = 16;
/// Bytes of one frame: a sample for each channel.
inline constexpr std::uint16_t kWaveBytesPerFrame = kWaveChannelCount * (kWaveBitsPerSample / 8);
inline constexpr std::uint32_t kWaveByteRate = kWaveSampleRate * kWaveBytesPerFrame;

inline constexpr std::size_t kWaveHeaderSize = 44;
using WaveHeader = std::array<std::uint8_t, kWaveHeaderSize>;

/// The two fields that follow the amount of sample data: the RIFF chunk's size (the data and 36
/// bytes of header) and the data chunk's size, each saturated at 0xFFFFFFFF.
struct WaveSizes {
    std::uint32_t riff = 0;
    std::uint32_t data = 0;

    static WaveSizes for_data(std::uint64_t data_bytes);
    bool operator==(const WaveSizes&) const = default;
};

/// The header for `data_bytes` of samples in the given format. A rate the field cannot hold is
/// saturated (not-a-number as 0); the byte rate is formed in 32 bits.
WaveHeader make_wave_header(std::uint64_t data_bytes, double sample_rate,
                            std::uint16_t channel_count, std::uint16_t bits_per_sample);

/// What a header declares, when its chunk ids stand where this layout puts them.
struct WaveHeaderFields {
    WaveSizes sizes;
    std::uint32_t byte_rate = 0;
    std::uint16_t block_align = 0;
};
std::optional<WaveHeaderFields> read_wave_header(const WaveHeader& header);

/// Whether `bytes`, a whole header or the start of one, are what the capture program writes at
/// the start of its file, whatever the two sizes say; or zeros alone, as a header that never
/// reached the disk leaves it.
bool could_begin_capture_file(std::span<const std::uint8_t> bytes);

/// Overwrites the two size fields in the header of the open file `fd` for `data_bytes`, leaving
/// the rest of the file as it is. False at the first write that fails.
bool write_wave_sizes(int fd, std::uint64_t data_bytes);
