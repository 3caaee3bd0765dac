/*
 * Reads 16-bit stereo sound and measures it: how strong a tone is, when it starts and where the
 * samples stay at zero. readWav loads the bytes and parseWav splits them into two channels, in the
 * form that the measurements take. toneAmplitude does the tone arithmetic on floats; toneLevel
 * scales integer samples for it, and weakestToneLevel and burstOnset call that on one window after
 * another. No state is kept between calls.
 */
#include "wav_audio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>

namespace {

// The caller makes sure that four bytes follow `at`. Going from the highest byte down, 44 AC 00 00
// gives 0xAC44, which is 44100.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

WavFile parseWav(std::string_view bytes) {
    WavFile wav;
    wav.fileSize = bytes.size();
    // The size test comes first, as the reads after it use fixed offsets below 44. On a mismatch
    // only fileSize is set and wellFormed stays false.
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE" ||
        bytes.substr(12, 4) != "fmt " || bytes.substr(36, 4) != "data" || le32(bytes, 16) != 16)
        return wav;
    wav.riffSize = le32(bytes, 4);
    wav.audioFormat = le16(bytes, 20);
    wav.channels = le16(bytes, 22);
    wav.sampleRate = le32(bytes, 24);
    wav.byteRate = le32(bytes, 28);
    wav.blockAlign = le16(bytes, 32);
    wav.bitsPerSample = le16(bytes, 34);
    wav.dataSize = le32(bytes, 40);
    // Frames are taken up to the end of the bytes, whatever dataSize says; an incomplete last
    // frame is dropped.
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
        wav.left.push_back(static_cast<std::int16_t>(le16(bytes, at)));
        wav.right.push_back(static_cast<std::int16_t>(le16(bytes, at + 2)));
    }
    wav.wellFormed = true;
    return wav;
}

// A file that cannot be opened reads as no bytes, so the result is not wellFormed.
WavFile readWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    return parseWav(bytes);
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& samples, double sampleRate,
                                double from, double to) {
    // Times must not be negative. At 48000 Hz, 0.5 to 1.0 gives samples 24000 to 47999; a `to`
    // before `from` gives none.
    const auto begin = std::min(samples.size(), static_cast<std::size_t>(from * sampleRate));
    const auto end = std::min(samples.size(), static_cast<std::size_t>(to * sampleRate));
    return {samples.begin() + begin, samples.begin() + std::max(begin, end)};
}

// With `shortest` 2, the samples 5, 0, 0, 3, 0 give one run, {1, 2}.
std::vector<ZeroRun> zeroRuns(std::span<const std::int16_t> samples, std::size_t shortest) {
    std::vector<ZeroRun> runs;
    for (std::size_t at = 0; at < samples.size();) {
        if (samples[at] != 0) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < samples.size() && samples[end] == 0) ++end;
        if (end - at >= shortest) runs.push_back({at, end - at});
        at = end;
    }
    return runs;
}

double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
    if (samples.empty()) return 0;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
    double previous = 0, beforePrevious = 0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    // A sine of amplitude A over whole periods has a power of (A * n / 2) squared, hence the
    // factor 2 / n. Rounding can leave the power just below zero, which sqrt must not get.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const float sample : samples) sum += double(sample) * sample;
    return std::sqrt(sum / double(samples.size()));
}

double toneLevel(const std::vector<std::int16_t>& samples, double sampleRate, double hz) {
    std::vector<float> scaled(samples.size());
    std::ranges::transform(samples, scaled.begin(),
                           [](std::int16_t sample) { return sample / 32768.0f; });
    return toneAmplitude(scaled, sampleRate, hz);
}

double weakestToneLevel(const std::vector<std::int16_t>& samples, double sampleRate, double hz,
                        double from, double to) {
    constexpr double kWindow = 0.5;
    // The first window is cut at `to`, so a shorter span is still measured; later ones must fit
    // whole. From 1 to 2.2 seconds, the last 0.2 go unmeasured. Windows beyond the recording are
    // empty and count as level 0.
    double weakest =
        toneLevel(slice(samples, sampleRate, from, std::min(to, from + kWindow)), sampleRate, hz);
    for (double at = from + kWindow; at + kWindow <= to; at += kWindow)
        weakest = std::min(weakest,
                           toneLevel(slice(samples, sampleRate, at, at + kWindow), sampleRate, hz));
    return weakest;
}

std::optional<double> burstOnset(const std::vector<std::int16_t>& samples, double sampleRate,
                                 double hz, double around, double halfWidth, double least) {
    const auto window = static_cast<std::size_t>(sampleRate * 0.004);
    const auto hop = static_cast<std::size_t>(sampleRate * 0.001);
    const auto from = static_cast<std::size_t>(std::max(0.0, around - halfWidth) * sampleRate);
    const auto to =
        std::min(samples.size(), static_cast<std::size_t>((around + halfWidth) * sampleRate));
    std::vector<double> levels;
    for (std::size_t at = from; at + window <= to; at += hop)
        levels.push_back(toneLevel({samples.begin() + static_cast<std::ptrdiff_t>(at),
                                    samples.begin() + static_cast<std::ptrdiff_t>(at + window)},
                                   sampleRate, hz));
    if (levels.empty()) return std::nullopt;
    const double peak = *std::ranges::max_element(levels);
    if (peak < least) return std::nullopt;
    // A window half filled by the tone reads about half the peak, so its middle is close to the
    // onset. At 48000 Hz, from = 24000 and i = 10 give (24000 + 480 + 96) / 48000 = 0.512 seconds.
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] >= peak / 2)
            return static_cast<double>(from + i * hop + window / 2) / sampleRate;
    return std::nullopt;
}
