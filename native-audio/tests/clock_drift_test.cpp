// Two sources on clocks that differ, recorded by the synthetic capture program on the platform's
// own clock (minutes of audio in seconds): markers sent at the same instants into both must
// stand where they were captured against each other, within 20 ms, for the whole recording.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;
constexpr double kMarkerInterval = 10;
constexpr double kSystemMarkerHz = 2500;
constexpr double kMicrophoneMarkerHz = 3500;

struct Clocks {
    const char* name;
    const char* system;
    const char* microphone;
    const char* microphoneFormat;
    double seconds;
};

void PrintTo(const Clocks& clocks, std::ostream* out) { *out << clocks.name; }

// The level of the `hz` component of `length` samples from `first`, full scale 1.
double amplitude(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t length,
                 double hz) {
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(first);
    return toneLevel({begin, begin + static_cast<std::ptrdiff_t>(length)}, kRate, hz);
}

class TwoClocks : public ::testing::TestWithParam<Clocks> {};

TEST_P(TwoClocks, KeepTheSourcesWithinTwentyMillisecondsOfEachOtherWithoutAHole) {
    const Clocks clocks = GetParam();
    TempDir dir;
    const auto output = dir / "recordings" / "r1.wav";
    const auto events = dir / "events.log";
    CaptureChild child(dir.path(),
                       {{"NUVELTA_SYNTHETIC_SYSTEM_CLOCK", clocks.system},
                        {"NUVELTA_SYNTHETIC_MICROPHONE_CLOCK", clocks.microphone},
                        {"NUVELTA_SYNTHETIC_MICROPHONE_FORMAT", clocks.microphoneFormat},
                        {"NUVELTA_SYNTHETIC_SYSTEM_TONE", "400"},
                        {"NUVELTA_SYNTHETIC_MICROPHONE_TONE", "1000"},
                        {"NUVELTA_SYNTHETIC_MARKERS", std::to_string(kMarkerInterval)},
                        {"NUVELTA_SYNTHETIC_FAST_CLOCK", std::to_string(clocks.seconds)},
                        {"NUVELTA_SYNTHETIC_EVENTS", events.string()}});
    child.write(startFrame(output.string()));
    ASSERT_EQ(child.readLine(), "{\"status\":\"ready\"}");
    // The platform's clock runs to its end, then stands still until the stop.
    const auto deadline = std::chrono::steady_clock::now() + 10min;
    while (readFile(events).find("clock stopped") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock did not run out";
        std::this_thread::sleep_for(20ms);
    }
    // Its memory stays that of a short recording, whatever its length. Not under AddressSanitizer:
    // the freed memory it keeps back to catch late uses (a quarantine of 256 MB) and its shadow of
    // every byte grow the process past that on their own.
#if !defined(__SANITIZE_ADDRESS__)
    std::string peak;
    {
        std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) peak = line;
    }
    ASSERT_FALSE(peak.empty());
    EXPECT_LT(std::stol(peak.substr(6)), 64 * 1024) << peak;
#endif
    child.write("stop\n");
    const auto outcome = child.finish();
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    const auto result = nlohmann::json::parse(outcome.stdoutLines.at(1));
    const double duration = result.at("durationSeconds").get<double>();
    // The time it ran, or what the file holds when that is longer (see below).
    EXPECT_NEAR(duration, clocks.seconds * std::max(1.0, std::stod(clocks.system)), 0.05);
    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);

    // Nothing waits in a backlog until the stop: the file holds the system audio as its device
    // delivered it (it sets the pace), not that and the faster source's excess.
    const double written = static_cast<double>(wav.left.size()) / kRate;
    EXPECT_NEAR(written, clocks.seconds * std::stod(clocks.system), 0.05) << clocks.name;

    // The markers: the platform's clock stood still until capture ran, so its second T is the
    // file's second T, near enough to search there.
    double worst = 0;
    double worstAt = 0;
    int markers = 0;
    std::vector<double> onsets;
    for (double at = kMarkerInterval; at + 1 < clocks.seconds; at += kMarkerInterval) {
        const auto system = burstOnset(wav.left, kRate, kSystemMarkerHz, at);
        const auto microphone = burstOnset(wav.left, kRate, kMicrophoneMarkerHz, at);
        ASSERT_TRUE(system && microphone) << "no marker near " << at << " s";
        onsets.push_back(*system);
        onsets.push_back(*microphone);
        if (at < 60) continue;
        ++markers;
        if (std::abs(*microphone - *system) > worst) {
            worst = std::abs(*microphone - *system);
            worstAt = at;
        }
    }
    EXPECT_GT(markers, 0);
    EXPECT_LT(worst, 0.020) << clocks.name << ": " << worst * 1000 << " ms apart at " << worstAt
                            << " s";

    // No hole: both tones are in every 20 ms of the file away from the markers (and the last
    // second, where the final drain writes what one source still held).
    int holes = 0;
    std::size_t firstHole = 0;
    for (std::size_t at = 0; at + 960 <= wav.left.size() - 48000; at += 960) {
        const double seconds = static_cast<double>(at) / kRate;
        if (std::ranges::any_of(onsets, [&](double onset) {
                return seconds > onset - 0.05 && seconds < onset + 0.1;
            }))
            continue;
        if (amplitude(wav.left, at, 960, 400) < 0.2 || amplitude(wav.left, at, 960, 1000) < 0.2) {
            if (holes++ == 0) firstHole = at;
        }
    }
    EXPECT_EQ(holes, 0) << "the first at " << static_cast<double>(firstHole) / kRate << " s";
}

INSTANTIATE_TEST_SUITE_P(
    CaptureProgram, TwoClocks,
    ::testing::Values(
        Clocks{"microphone 0.1% fast", "1", "1.001", "f32n:48000:1", 1200},
        Clocks{"microphone 0.1% slow", "1", "0.999", "f32n:48000:1", 1200},
        Clocks{"system audio 100 ppm fast", "1.0001", "1", "f32n:48000:1", 1200},
        Clocks{"both off the clock, 0.1% apart", "0.9995", "1.0005", "f32n:48000:1", 600},
        Clocks{"a 44.1 kHz microphone 100 ppm slow", "1", "0.9999", "s16n:44100:1", 1200},
        Clocks{"one clock", "1", "1", "f32n:48000:1", 300}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
