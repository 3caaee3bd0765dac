#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pulse_process.h"

/// Writes a WAV file of a sine tone (amplitude 0.25) with sox; false on failure.
bool makeTone(const std::filesystem::path& file, double frequency, double seconds,
              unsigned rate = 44100, unsigned channels = 2);
/// Writes a WAV file of `phrase` spoken by espeak-ng; false on failure.
bool makeSpeech(const std::filesystem::path& file, const std::string& phrase);
/// Plays a sound file into a sink of the server in the environment, in the background.
std::optional<TestProcess> playInto(const std::string& sink, const std::filesystem::path& file);

/// A 16-bit PCM WAV file as read back, with its header fields and samples scaled to [-1, 1).
struct WavContents {
    std::uint64_t fileSize = 0;
    std::uint32_t riffSize = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t channelCount = 0;
    std::uint16_t bitsPerSample = 0;
    std::vector<std::vector<float>> channels;

    double seconds() const {
        return channels.empty() ? 0 : double(channels[0].size()) / sampleRate;
    }
};

/// The file's contents; none when it is not a canonical 44-byte-header 16-bit PCM WAV file.
std::optional<WavContents> readWav(const std::filesystem::path& file);

/// The amplitude of the `frequency` component of `samples` (Goertzel): about A for A·sin.
double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency);
double rms(std::span<const float> samples);
