#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/// A whole 16-bit stereo WAV file as read back (the capture program's output format).
struct WavFile {
    std::uint32_t riffSize = 0;
    std::uint16_t audioFormat = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint32_t dataSize = 0;
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
    std::uintmax_t fileSize = 0;
    /// A RIFF/WAVE header with a 16-byte "fmt " chunk followed by the "data" chunk.
    bool wellFormed = false;
};
/// The file's bytes as a WAV file.
WavFile parseWav(std::string_view bytes);
WavFile readWav(const std::filesystem::path& path);
/// The samples of one channel between `from` and `to` seconds (clipped to the recording).
std::vector<std::int16_t> slice(const std::vector<std::int16_t>& samples, double sampleRate,
                                double from, double to);

/// A run of samples that are exactly 0: where it starts (sample index) and how many.
struct ZeroRun {
    std::size_t first = 0;
    std::size_t length = 0;
};
/// The runs of at least `shortest` samples of exactly 0. A tone of any audible level never holds
/// two zeros in a row, so in a tone each run is a hole.
std::vector<ZeroRun> zeroRuns(std::span<const std::int16_t> samples, std::size_t shortest = 2);

/// The amplitude of the `frequency` component of `samples` (Goertzel): about A for A·sin.
double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency);
double rms(std::span<const float> samples);
/// The amplitude of the `hz` component of 16-bit samples, relative to full scale.
double toneLevel(const std::vector<std::int16_t>& samples, double sampleRate, double hz);

/// The lowest level of the `hz` component in the half-second windows between `from` and `to`
/// seconds: a tone that is there throughout. Half a second holds a tone whose pitch moved by up to
/// 0.1% (a resampler following another clock bends it a little) at over 90% of its level, where
/// one window over several seconds loses most of it.
double weakestToneLevel(const std::vector<std::int16_t>& samples, double sampleRate, double hz,
                        double from, double to);

/// Where a burst of a `hz` tone begins within `halfWidth` seconds of `around` seconds into 16-bit
/// `samples` (Goertzel in 4 ms windows, 1 ms apart: the first that holds half the burst's
/// level), in seconds; none when no window reaches `least` (relative to full scale).
std::optional<double> burstOnset(const std::vector<std::int16_t>& samples, double sampleRate,
                                 double hz, double around, double halfWidth = 0.5,
                                 double least = 0.1);
