#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "pulse_process.h"
#include "wav_audio.h"

/// Writes a WAV file of a sine tone (amplitude 0.25) with sox; false on failure.
bool makeTone(const std::filesystem::path& file, double frequency, double seconds,
              unsigned rate = 44100, unsigned channels = 2);
/// Writes a WAV file of `phrase` spoken by espeak-ng; false on failure.
bool makeSpeech(const std::filesystem::path& file, const std::string& phrase);
/// Plays a sound file into a sink of the server in the environment, in the background.
std::optional<TestProcess> playInto(const std::string& sink, const std::filesystem::path& file);
