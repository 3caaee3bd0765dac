#include "pulse_sound.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

bool makeTone(const std::filesystem::path& file, double frequency, double seconds, unsigned rate,
              unsigned channels) {
    return runCommand({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                       "-b", "16", file.string(), "synth", std::to_string(seconds), "sine",
                       std::to_string(frequency), "vol", "0.25"}) == 0;
}

bool makeSpeech(const std::filesystem::path& file, const std::string& phrase) {
    return runCommand({"espeak-ng", "-w", file.string(), phrase}) == 0;
}

std::optional<TestProcess> playInto(const std::string& sink, const std::filesystem::path& file) {
    return TestProcess::start({"paplay", "--device=" + sink, file.string()}, {});
}

namespace {

template <class T>
T readLE(const unsigned char* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= T(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

std::optional<WavContents> readWav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(bytes.data() + 36, "data", 4) != 0 || readLE<std::uint16_t>(&bytes[20]) != 1)
        return std::nullopt;
    WavContents wav;
    wav.fileSize = bytes.size();
    wav.riffSize = readLE<std::uint32_t>(&bytes[4]);
    wav.channelCount = readLE<std::uint16_t>(&bytes[22]);
    wav.sampleRate = readLE<std::uint32_t>(&bytes[24]);
    wav.bitsPerSample = readLE<std::uint16_t>(&bytes[34]);
    wav.dataSize = readLE<std::uint32_t>(&bytes[40]);
    if (wav.bitsPerSample != 16 || wav.channelCount == 0) return std::nullopt;
    wav.channels.resize(wav.channelCount);
    const std::size_t frameBytes = 2u * wav.channelCount;
    for (std::size_t at = 44; at + frameBytes <= bytes.size(); at += frameBytes) {
        for (std::size_t c = 0; c < wav.channelCount; ++c) {
            const auto sample = static_cast<std::int16_t>(readLE<std::uint16_t>(&bytes[at + 2 * c]));
            wav.channels[c].push_back(float(sample) / 32768.0f);
        }
    }
    return wav;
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
    return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const float sample : samples) sum += double(sample) * sample;
    return std::sqrt(sum / double(samples.size()));
}
