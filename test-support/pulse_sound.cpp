/*
 * Makes test sounds and plays them by running sox, espeak-ng and paplay as child processes.
 */
#include "pulse_sound.h"

bool makeTone(const std::filesystem::path& file, double frequency, double seconds, unsigned rate,
              unsigned channels) {
    return runCommand({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                       "-b", "16", file.string(), "synth", std::to_string(seconds), "sine",
                       std::to_string(frequency), "vol", "0.25"}) == 0;
}

bool makeSpeech(const std::filesystem::path& file, const std::string& phrase) {
    return runCommand({"espeak-ng", "-w", file.string(), phrase}) == 0;
}

// The caller has to keep the returned process while the sound plays, as dropping it kills paplay.
std::optional<TestProcess> playInto(const std::string& sink, const std::filesystem::path& file) {
    return TestProcess::start({"paplay", "--device=" + sink, file.string()}, {});
}
