/*
 * Makes test sounds by running sox, espeak-ng and paplay as commands, and measures recorded
 * samples by the strength of one frequency or by overall level. Both measures give 0 for an empty
 * span, so silence and no data look alike.
 */
#include "pulse_sound.h"

#include <cmath>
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
    // A sine of amplitude A over N samples has a magnitude near A·N/2, hence the factor 2/N: 4800
    // samples at 0.25 give about 600, and 2 · 600 / 4800 is 0.25 again. Rounding can leave a tiny
    // negative power, which the square root must not get.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const float sample : samples) sum += double(sample) * sample;
    return std::sqrt(sum / double(samples.size()));
}
