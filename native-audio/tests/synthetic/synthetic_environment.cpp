// The synthetic platform of the test build of nuvelta-helper-audio, configured by environment
// variables that only this build reads (the shipped program reads none):
//
//   NUVELTA_SYNTHETIC_SYSTEM_FORMAT      system audio as TYPE:RATE:CHANNELS, TYPE one of s16i,
//   s16n,
//                                        s32i, s32n, f32i, f32n (i interleaved, n one buffer per
//                                        channel); default f32n:48000:2, the writer's own format
//   NUVELTA_SYNTHETIC_SYSTEM_TONE        its tone in Hz (default 440)
//   NUVELTA_SYNTHETIC_SYSTEM_LEVEL       its amplitude, 0 to 1 (default 0.25)
//   NUVELTA_SYNTHETIC_SYSTEM_FRAMES      frames per callback (default 480)
//   NUVELTA_SYNTHETIC_SYSTEM_BYTES_PER_FRAME  bytes per frame the device reports (default: true)
//   NUVELTA_SYNTHETIC_SYSTEM_FAULTS      faulty callbacks as INDEX:KIND,... with KIND one of
//                                        zero-bytes, null-data, extra-buffer, oversized
//   NUVELTA_SYNTHETIC_SYSTEM_LOST        index of the callback at which the system capture ends
//                                        by itself (the sound server went away)
//   NUVELTA_SYNTHETIC_SYSTEM_TAIL        frames the system device hands over at its stop
//   NUVELTA_SYNTHETIC_MICROPHONE_LOST    index of the microphone buffer at which it ends
//   NUVELTA_SYNTHETIC_MICROPHONE_FORMAT  the microphone, as above (default f32n:48000:1; 0
//                                        channels for a machine without a microphone)
//   NUVELTA_SYNTHETIC_MICROPHONE_TONE    (default 1000), _LEVEL (0.25), _FRAMES (1024)
//   NUVELTA_SYNTHETIC_SYSTEM_CLOCK       how fast the system device's clock runs against the
//                                        steady clock (default 1; 1.001 is 0.1% fast)
//   NUVELTA_SYNTHETIC_SYSTEM_MARKER_TONE its markers' tone in Hz (default 2500)
//   NUVELTA_SYNTHETIC_MICROPHONE_CLOCK   the same for the microphone; _MARKER_TONE (3500)
//   NUVELTA_SYNTHETIC_MARKERS            seconds between markers, the same instants in both
//                                        sources (40 ms of the marker tone; default none)
//   NUVELTA_SYNTHETIC_FAST_CLOCK         seconds to run on the platform's own clock, as fast as
//                                        the session goes (see SyntheticConfig)
//   NUVELTA_SYNTHETIC_SPEED              pace relative to real time (default 1)
//   NUVELTA_SYNTHETIC_FAIL               failing hardware steps as STEP[:STATUS],... (status in
//                                        decimal, default 1852797029 'nope'); steps:
//                                        defaultOutputDevice, deviceUID, createProcessTap,
//                                        createAggregateDevice, tapUID, setTapList,
//                                        inputStreamFormat, createIOProc, deviceStart
//   NUVELTA_SYNTHETIC_PERMISSION         the authorisation status as a number (default 3)
//   NUVELTA_SYNTHETIC_PROMPT             grant or refuse: the answer to the prompt (default grant)
//   NUVELTA_SYNTHETIC_CAPTURE_DEVICE     yes or no: a default capture device exists (default yes)
//   NUVELTA_SYNTHETIC_ENGINE_START_ERROR the microphone engine fails to start with this text
//   NUVELTA_SYNTHETIC_EVENTS             file to which every platform call is appended

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "synthetic_platform.h"

namespace {

constexpr OSStatus kDefaultFailure = 0x6E6F7065;  // 'nope'

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

template <class Number>
bool parseNumber(const std::string& text, Number& out) {
    if constexpr (std::is_floating_point_v<Number>) {
        char* end = nullptr;
        out = static_cast<Number>(std::strtod(text.c_str(), &end));
        return !text.empty() && end == text.c_str() + text.size();
    } else {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        return error == std::errc() && end == text.data() + text.size();
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool parseSource(const std::string& prefix, SyntheticSource& source, std::string& error) {
    if (const char* format = variable((prefix + "_FORMAT").c_str())) {
        const auto parts = split(format, ':');
        const std::string type = parts.empty() ? "" : parts[0];
        const std::map<std::string, CommonFormat> types = {{"s16", CommonFormat::int16},
                                                           {"s32", CommonFormat::int32},
                                                           {"f32", CommonFormat::float32}};
        if (parts.size() != 3 || type.size() != 4 || !types.contains(type.substr(0, 3)) ||
            (type[3] != 'i' && type[3] != 'n') || !parseNumber(parts[1], source.sampleRate) ||
            !parseNumber(parts[2], source.channels)) {
            error = prefix + "_FORMAT must read TYPE:RATE:CHANNELS, got " + format;
            return false;
        }
        source.sampleType = types.at(type.substr(0, 3));
        source.interleaved = type[3] == 'i';
    }
    const std::pair<const char*, double*> doubles[] = {{"_TONE", &source.toneHz},
                                                       {"_LEVEL", &source.amplitude},
                                                       {"_MARKER_TONE", &source.markerHz}};
    for (const auto& [suffix, field] : doubles) {
        if (const char* value = variable((prefix + suffix).c_str());
            value && !parseNumber(value, *field)) {
            error = prefix + suffix + " is not a number: " + value;
            return false;
        }
    }
    if (const char* value = variable((prefix + "_CLOCK").c_str());
        value && (!parseNumber(value, source.clockRatio) || source.clockRatio <= 0)) {
        error = prefix + "_CLOCK is not a positive number: " + value;
        return false;
    }
    if (const char* value = variable((prefix + "_FRAMES").c_str());
        value && (!parseNumber(value, source.framesPerBuffer) || source.framesPerBuffer == 0)) {
        error = prefix + "_FRAMES is not a positive count: " + value;
        return false;
    }
    return true;
}

}  // namespace

SyntheticConfig SyntheticConfig::fromEnvironment(std::string& error) {
    SyntheticConfig config;
    config.system.markerHz = 2500;
    config.microphone.markerHz = 3500;
    if (!parseSource("NUVELTA_SYNTHETIC_SYSTEM", config.system, error) ||
        !parseSource("NUVELTA_SYNTHETIC_MICROPHONE", config.microphone, error))
        return config;
    if (const char* value = variable("NUVELTA_SYNTHETIC_SPEED");
        value && (!parseNumber(value, config.speed) || config.speed <= 0)) {
        error = std::string("NUVELTA_SYNTHETIC_SPEED is not a positive number: ") + value;
        return config;
    }
    const auto seconds = [&](const char* name) -> std::optional<double> {
        const char* value = variable(name);
        double parsed = 0;
        if (value == nullptr) return std::nullopt;
        if (!parseNumber(value, parsed) || parsed <= 0) {
            error = std::string(name) + " is not a positive number: " + value;
            return std::nullopt;
        }
        return parsed;
    };
    if (const auto interval = seconds("NUVELTA_SYNTHETIC_MARKERS"))
        config.system.markerInterval = config.microphone.markerInterval = *interval;
    config.fastClockSeconds = seconds("NUVELTA_SYNTHETIC_FAST_CLOCK");
    if (!error.empty()) return config;
    if (const char* value = variable("NUVELTA_SYNTHETIC_SYSTEM_BYTES_PER_FRAME")) {
        std::uint32_t bytes = 0;
        if (!parseNumber(std::string(value), bytes)) {
            error =
                std::string("NUVELTA_SYNTHETIC_SYSTEM_BYTES_PER_FRAME is not a count: ") + value;
            return config;
        }
        config.systemBytesPerFrame = bytes;
    }
    const std::pair<const char*, std::optional<std::uint64_t>*> losses[] = {
        {"NUVELTA_SYNTHETIC_SYSTEM_LOST", &config.systemLostAt},
        {"NUVELTA_SYNTHETIC_MICROPHONE_LOST", &config.microphoneLostAt}};
    for (const auto& [name, field] : losses) {
        if (const char* value = variable(name)) {
            std::uint64_t index = 0;
            if (!parseNumber(std::string(value), index)) {
                error = std::string(name) + " is not a count: " + value;
                return config;
            }
            *field = index;
        }
    }
    if (const char* value = variable("NUVELTA_SYNTHETIC_SYSTEM_TAIL");
        value && !parseNumber(std::string(value), config.systemTailFrames)) {
        error = std::string("NUVELTA_SYNTHETIC_SYSTEM_TAIL is not a count: ") + value;
        return config;
    }
    if (const char* value = variable("NUVELTA_SYNTHETIC_SYSTEM_FAULTS")) {
        const std::map<std::string, SystemBufferFault> kinds = {
            {"zero-bytes", SystemBufferFault::zeroBytes},
            {"null-data", SystemBufferFault::nullData},
            {"extra-buffer", SystemBufferFault::extraBuffer},
            {"oversized", SystemBufferFault::oversized}};
        for (const std::string& entry : split(value, ',')) {
            const auto colon = entry.find(':');
            std::uint64_t index = 0;
            if (colon == std::string::npos || !parseNumber(entry.substr(0, colon), index) ||
                !kinds.contains(entry.substr(colon + 1))) {
                error = "NUVELTA_SYNTHETIC_SYSTEM_FAULTS has a bad entry: " + entry;
                return config;
            }
            config.systemFaults[index] = kinds.at(entry.substr(colon + 1));
        }
    }
    if (const char* value = variable("NUVELTA_SYNTHETIC_FAIL")) {
        for (const std::string& entry : split(value, ',')) {
            const auto colon = entry.find(':');
            OSStatus status = kDefaultFailure;
            if (colon != std::string::npos && !parseNumber(entry.substr(colon + 1), status)) {
                error = "NUVELTA_SYNTHETIC_FAIL has a bad status: " + entry;
                return config;
            }
            config.failingSteps[entry.substr(0, colon)] = status;
        }
    }
    if (const char* value = variable("NUVELTA_SYNTHETIC_PERMISSION");
        value && !parseNumber(std::string(value), config.permissionStatus)) {
        error = std::string("NUVELTA_SYNTHETIC_PERMISSION is not a number: ") + value;
        return config;
    }
    if (const char* value = variable("NUVELTA_SYNTHETIC_PROMPT"))
        config.promptGrants = std::string(value) != "refuse";
    if (const char* value = variable("NUVELTA_SYNTHETIC_CAPTURE_DEVICE"))
        config.hasCaptureDevice = std::string(value) != "no";
    if (const char* value = variable("NUVELTA_SYNTHETIC_ENGINE_START_ERROR"))
        config.engineStartError = value;
    if (const char* value = variable("NUVELTA_SYNTHETIC_EVENTS")) config.eventLogPath = value;
    return config;
}

std::shared_ptr<AudioPlatform> makeAudioPlatform() {
    std::string error;
    SyntheticConfig config = SyntheticConfig::fromEnvironment(error);
    if (!error.empty()) {
        std::fprintf(stderr, "synthetic audio platform: %s\n", error.c_str());
        std::exit(2);
    }
    return std::make_shared<SyntheticPlatform>(std::move(config));
}
