// The shipped capture program with a microphone on a clock of its own, as a USB microphone beside
// built-in speakers: a second PulseAudio daemon whose clock runs slow (libfaketime) plays into
// its sink, whose monitor the first daemon takes in as its microphone through
// module-tunnel-source-new. Markers played at the same instants into both must stay where they
// were against each other for the whole recording.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "capture_test_support.h"
#include "pulse_daemon.h"
#include "pulse_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kWavRate = 48000;
constexpr double kMarkerInterval = 10;
constexpr double kSpeakersMarkerHz = 2500;
constexpr double kMicrophoneMarkerHz = 3500;
/// 0.05% slow: about 470 ppm as libfaketime paces the daemon, 56 ms over the recording when
/// nothing follows the clocks.
constexpr double kMicrophoneClock = 0.9995;
constexpr auto kRecording = 125s;

/// A WAV file of 40 ms bursts of `hz` every `interval` seconds, `count` of them, with sox.
bool makeMarkers(const fs::path& file, double hz, double interval, int count) {
    std::ostringstream pad;
    pad << interval - 0.04;
    return runCommand({"sox",
                       "-n",
                       "-r",
                       "44100",
                       "-c",
                       "2",
                       "-b",
                       "16",
                       file.string(),
                       "synth",
                       "0.04",
                       "sine",
                       std::to_string(static_cast<int>(hz)),
                       "vol",
                       "0.5",
                       "pad",
                       "0",
                       pad.str(),
                       "repeat",
                       std::to_string(count - 1)}) == 0;
}

TEST(TwoClocks, AMicrophoneOnItsOwnCrystalStaysWithinTwentyMillisecondsOfTheSpeakers) {
    TempDir temp;
    // The microphone's daemon first: the speakers' daemon is then this process's server.
    auto slow = PulseDaemon::start({.clockSpeed = kMicrophoneClock});
    ASSERT_TRUE(slow) << slow.error();
    const std::unique_ptr<PulseDaemon> microphoneDaemon = std::move(*slow);
    auto started = PulseDaemon::start({});
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<PulseDaemon> daemon = std::move(*started);

    ASSERT_EQ(runCommand({"pactl", "load-module", "module-tunnel-source-new",
                          "server=unix:" + microphoneDaemon->socketPath().string(),
                          std::string("source=") + PulseDaemon::kSpeakers + ".monitor",
                          "source_name=usb_microphone"}),
              0)
        << daemon->log();
    // The tunnel's source comes once it reached the other daemon.
    const auto limit = Clock::now() + 10s;
    while (commandOutput({"pactl", "list", "short", "sources"}).find("usb_microphone") ==
               std::string::npos &&
           Clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(runCommand({"pactl", "set-default-source", "usb_microphone"}), 0) << daemon->log();

    const int markers =
        static_cast<int>(std::chrono::duration<double>(kRecording).count() / kMarkerInterval);
    ASSERT_TRUE(makeMarkers(temp / "speakers.wav", kSpeakersMarkerHz, kMarkerInterval, markers));
    // The microphone's daemon plays by its own clock: its markers are as far apart on that
    // clock as the speakers' are on the system's.
    ASSERT_TRUE(makeMarkers(temp / "microphone.wav", kMicrophoneMarkerHz,
                            kMarkerInterval * kMicrophoneClock, markers));

    const fs::path output = temp / "recording.wav";
    auto options = TestProcess::Options::piped();
    options.pipeStderr = false;
    options.outputFile = temp / "stderr.txt";
    options.environment["TMPDIR"] = temp.path().string();
    auto capture = TestProcess::start({NUVELTA_AUDIO_BIN}, options);
    ASSERT_TRUE(capture);
    capture->write(startFrame(output.string()));
    ASSERT_EQ(capture->readLine(10s), std::optional<std::string>(R"({"status":"ready"})"))
        << readFile(temp / "stderr.txt");
    const auto ready = Clock::now();

    // A second of buffer for each player: a player that a loaded machine holds back past its
    // buffer plays the rest of its markers that much later, which would read as drift.
    TestProcess::Options toMicrophone;
    toMicrophone.environment["PULSE_SERVER"] = "unix:" + microphoneDaemon->socketPath().string();
    auto microphonePlayer =
        TestProcess::start({"paplay", std::string("--device=") + PulseDaemon::kSpeakers,
                            "--latency-msec=1000", (temp / "microphone.wav").string()},
                           toMicrophone);
    auto speakersPlayer =
        TestProcess::start({"paplay", std::string("--device=") + PulseDaemon::kSpeakers,
                            "--latency-msec=1000", (temp / "speakers.wav").string()},
                           {});
    ASSERT_TRUE(microphonePlayer && speakersPlayer);
    const double playedFrom = std::chrono::duration<double>(Clock::now() - ready).count();
    speakersPlayer->wait();
    microphonePlayer->wait();
    std::this_thread::sleep_for(1s);
    capture->write("stop\n");
    capture->closeStdin();
    const auto line = capture->readLine(20s);
    ASSERT_TRUE(line) << readFile(temp / "stderr.txt");
    capture->wait();

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    std::vector<double> offsets;
    std::ostringstream found;
    for (int k = 1; k < markers; ++k) {
        // Where the marker was played, give or take the players' and the servers' latencies.
        const double around = playedFrom + k * kMarkerInterval + 0.2;
        const auto speakers = burstOnset(wav.left, kWavRate, kSpeakersMarkerHz, around, 0.6);
        const auto microphone = burstOnset(wav.left, kWavRate, kMicrophoneMarkerHz, around, 0.6);
        ASSERT_TRUE(speakers && microphone) << "no marker near " << around << " s";
        offsets.push_back(*microphone - *speakers);
        found << " " << std::lround((*microphone - *speakers) * 1000) << " ms at "
              << std::lround(*speakers) << " s;";
    }
    // Where the microphone stands against the speakers (the tunnel's latency among it) does
    // not change from the first marker to the last.
    std::cout << "the microphone against the speakers:" << found.str() << "\n";
    const auto [least, most] = std::ranges::minmax_element(offsets);
    EXPECT_LT(*most - *least, 0.020) << "the microphone against the speakers:" << found.str();
}

}  // namespace
