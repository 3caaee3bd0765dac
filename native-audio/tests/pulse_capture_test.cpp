// The shipped capture program, driven through its protocol while known sound plays into a
// private PulseAudio daemon: what it records, and how it fails without a sound server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "capture_test_support.h"
#include "pulse_daemon_suite.h"
#include "pulse_sound.h"
#include "pulse_stale_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kWavRate = 48000;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string lastBytes(const std::string& text) {
    return text.size() > 2048 ? text.substr(text.size() - 2048) : text;
}

/// A case run on each of the two servers, in a directory of its own.
class OnEachServer : public testing::TestWithParam<PulseDaemon::Server> {
  protected:
    TempDir temp_;
};

std::string serverName(const testing::TestParamInfo<PulseDaemon::Server>& info) {
    return info.param == PulseDaemon::Server::pulseaudio ? "PulseAudio" : "PipeWire";
}

/// Whether a record stream of the server in this process's environment is on `source`.
bool isRecorded(const std::string& source) {
    std::istringstream sources(commandOutput({"pactl", "list", "short", "sources"}));
    std::string index;
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string number, name;
        if (fields >> number >> name && name == source) index = number;
    }
    if (index.empty()) return false;
    std::istringstream outputs(commandOutput({"pactl", "list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream fields(line);
        std::string number, on;
        if (fields >> number >> on && on == index) return true;
    }
    return false;
}

double rmsOf(const std::vector<std::int16_t>& samples) {
    std::vector<float> scaled(samples.begin(), samples.end());
    for (float& sample : scaled) sample /= 32768.0f;
    return rms(scaled);
}

/// One run of the shipped capture program with its TMPDIR in `tmpdir`.
class RealCapture {
  public:
    /// With `stderrFile`, standard error goes there, so that a long trace never fills a pipe.
    explicit RealCapture(const fs::path& tmpdir, const fs::path& stderrFile = {},
                         const std::map<std::string, std::string>& environment = {})
        : process_(startIn(tmpdir, stderrFile, environment)) {}
    TestProcess& process() { return *process_; }

    /// Writes the start frame; true once the ready frame came.
    bool start(const fs::path& output, const std::string& title = "Weekly sync") {
        process_->write(startFrame(output.string(), title));
        return process_->readLine(10s) == std::optional<std::string>(R"({"status":"ready"})");
    }
    /// Writes the stop line and closes the input; the stop result.
    nlohmann::json stop() {
        process_->write("stop\n");
        process_->closeStdin();
        auto line = process_->readLine(20s);
        return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    }

  private:
    static std::optional<TestProcess> startIn(
        const fs::path& tmpdir, const fs::path& stderrFile,
        const std::map<std::string, std::string>& environment) {
        auto options = TestProcess::Options::piped();
        options.pipeStderr = stderrFile.empty();
        options.outputFile = stderrFile;
        options.environment = environment;
        options.environment["TMPDIR"] = tmpdir.string();
        return TestProcess::start({NUVELTA_AUDIO_BIN}, options);
    }

    std::optional<TestProcess> process_;
};

class PulseCaptureTest : public PulseDaemonSuite {
  protected:
    TempDir temp_;
};

TEST_F(PulseCaptureTest, RecordsTheSpeakersAndTheMicrophoneMixedOnBothChannels) {
    ASSERT_TRUE(makeTone(temp_ / "speakers.wav", 440, 6));
    ASSERT_TRUE(makeTone(temp_ / "microphone.wav", 1000, 6, 16000, 1));
    const fs::path output = temp_ / "recording.wav";

    // Both players run before the recording starts, so a slow player start cannot cut into the
    // measured window.
    auto speakers = playInto(PulseDaemon::kSpeakers, temp_ / "speakers.wav");
    auto microphone = playInto(PulseDaemon::kMicrophoneInput, temp_ / "microphone.wav");
    ASSERT_TRUE(speakers && microphone);
    ASSERT_TRUE(daemon_->waitForPlayers(2)) << daemon_->log();
    RealCapture capture(temp_.path());
    ASSERT_TRUE(capture.start(output)) << capture.process().readStderr();
    const auto ready = Clock::now();
    std::this_thread::sleep_for(3s);
    const auto stopped = Clock::now();
    const nlohmann::json result = capture.stop();
    EXPECT_EQ(capture.process().wait(), 0) << capture.process().readStderr();

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_EQ(wav.bitsPerSample, 16);
    EXPECT_EQ(wav.riffSize, wav.fileSize - 8);
    EXPECT_EQ(wav.dataSize, wav.fileSize - 44);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("sizeBytes", std::uint64_t{0}), wav.fileSize);

    const double wallClock = secondsBetween(ready, stopped);
    const double recorded = double(wav.left.size()) / kWavRate;
    EXPECT_NEAR(recorded, wallClock, 0.1);
    EXPECT_NEAR(result.value("durationSeconds", 0.0), wallClock, 0.1);

    for (const auto* channel : {&wav.left, &wav.right}) {
        const auto playing = slice(*channel, kWavRate, 1.0, 2.5);
        EXPECT_GT(toneLevel(playing, kWavRate, 440), 0.05);
        // The microphone's tone, which follows the system audio's clock, in half-second windows.
        EXPECT_GT(weakestToneLevel(*channel, kWavRate, 1000, 1.0, 2.5), 0.05);
        EXPECT_LT(toneLevel(playing, kWavRate, 700), 0.01);
    }
}

TEST_F(PulseCaptureTest, SpeechIsWellAboveTheSilenceBeforeIt) {
    const fs::path speech = temp_ / "speech.wav";
    ASSERT_TRUE(makeSpeech(speech, "The quarterly numbers look good, let us ship on Friday."));
    const double phraseSeconds = std::stod(commandOutput({"soxi", "-D", speech.string()}));
    ASSERT_GT(phraseSeconds, 1.5);
    const fs::path output = temp_ / "speech-recording.wav";

    RealCapture capture(temp_.path());
    ASSERT_TRUE(capture.start(output)) << capture.process().readStderr();
    const auto ready = Clock::now();
    std::this_thread::sleep_for(1s);
    const double phraseStart = secondsBetween(ready, Clock::now());
    auto player = playInto(PulseDaemon::kSpeakers, speech);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->wait(), 0);
    std::this_thread::sleep_for(300ms);
    capture.stop();
    ASSERT_EQ(capture.process().wait(), 0) << capture.process().readStderr();

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    const double before = rmsOf(slice(wav.left, kWavRate, 0.1, phraseStart - 0.1));
    const double during =
        rmsOf(slice(wav.left, kWavRate, phraseStart, phraseStart + phraseSeconds));
    EXPECT_LT(before, 0.001);
    EXPECT_GT(during, 0.02);
    EXPECT_GT(during, 20 * before);
}

// The tap stands for what the desktop plays: a change of output mid-recording moves it to the
// new output, on both servers a desktop runs.
struct OutputChange {
    const char* name;
    PulseDaemon::Server server;
    /// The recorded sink goes away (else the user picks the other output).
    bool unplugged;
};

class OutputChangeTest : public testing::TestWithParam<OutputChange> {
  protected:
    TempDir temp_;
};

TEST_P(OutputChangeTest, RecordingFollowsTheDefaultSinkToTheNewOutput) {
    const OutputChange change = GetParam();
    auto started = PulseDaemon::start({.server = change.server});
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<PulseDaemon> daemon = std::move(*started);
    constexpr const char* kHeadphones = "headphones";
    ASSERT_TRUE(daemon->addSink(kHeadphones)) << daemon->log();
    ASSERT_TRUE(makeTone(temp_ / "speakers.wav", 440, 10));
    ASSERT_TRUE(makeTone(temp_ / "headphones.wav", 880, 10));
    const fs::path output = temp_ / "recording.wav";
    auto speakers = playInto(PulseDaemon::kSpeakers, temp_ / "speakers.wav");
    auto headphones = playInto(kHeadphones, temp_ / "headphones.wav");
    ASSERT_TRUE(speakers && headphones);
    ASSERT_TRUE(daemon->waitForPlayers(2)) << daemon->log();

    RealCapture capture(temp_.path());
    const auto sent = Clock::now();
    ASSERT_TRUE(capture.start(output)) << capture.process().readStderr();
    const auto ready = Clock::now();
    std::this_thread::sleep_for(2s);
    const double switched = secondsBetween(ready, Clock::now());
    if (change.unplugged) {
        ASSERT_TRUE(daemon->removeSink(PulseDaemon::kSpeakers)) << daemon->log();
    } else {
        ASSERT_TRUE(daemon->setDefaultSink(kHeadphones));
    }
    // The move itself is what the server lists; a loaded machine may take a while to get there.
    const std::string monitor = std::string(kHeadphones) + ".monitor";
    const auto limit = Clock::now() + 5s;
    while (!isRecorded(monitor) && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(isRecorded(monitor)) << "the recording never moved to " << monitor;
    const double moved = secondsBetween(ready, Clock::now());
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(daemon->defaultSink(), kHeadphones);
    const double stopped = secondsBetween(ready, Clock::now());
    const nlohmann::json result = capture.stop();
    const double answered = secondsBetween(sent, Clock::now());
    EXPECT_EQ(capture.process().wait(), 0);
    const std::string trace = capture.process().readStderr();

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    // The timeline stays whole: what the switch cost is silence, not lost time. The file holds
    // all that played from the ready frame to `stopped`, less 0.15 s at most. It may hold more:
    // the program records until the stop line reaches it, which on a loaded machine comes well
    // after `stopped` (a file 0.18 s longer than `stopped` was seen, its tones where they belong);
    // but never more than the time from the start frame to the stop's answer.
    const double recorded = double(wav.left.size()) / kWavRate;
    EXPECT_GT(recorded, stopped - 0.15);
    EXPECT_LT(recorded, answered + 0.05);
    for (const auto* channel : {&wav.left, &wav.right}) {
        const auto before = slice(*channel, kWavRate, 0.5, switched - 0.2);
        EXPECT_GT(toneLevel(before, kWavRate, 440), 0.05);
        EXPECT_LT(toneLevel(before, kWavRate, 880), 0.01);
        // Once moved, the new output is recorded. (The server moves the speakers' player there
        // too, as a desktop moves its applications.)
        const auto after = slice(*channel, kWavRate, moved + 0.3, stopped - 0.2);
        EXPECT_GT(toneLevel(after, kWavRate, 880), 0.05) << lastBytes(trace);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothServers, OutputChangeTest,
    testing::Values(OutputChange{"PulseAudioPicked", PulseDaemon::Server::pulseaudio, false},
                    OutputChange{"PulseAudioUnplugged", PulseDaemon::Server::pulseaudio, true},
                    OutputChange{"PipeWirePicked", PulseDaemon::Server::pipewire, false},
                    OutputChange{"PipeWireUnplugged", PulseDaemon::Server::pipewire, true}),
    [](const testing::TestParamInfo<OutputChange>& info) { return std::string(info.param.name); });

// A server whose connections go stale: it changes its default sink without a word, and goes on
// naming the old one to a connection it has served for a while (a busy PipeWire server was seen
// to do both). The recording follows all the same, within a few seconds.
class UnannouncedOutputChangeTest : public OnEachServer {};

TEST_P(UnannouncedOutputChangeTest, RecordingStillFollowsTheDefaultSink) {
    auto started = PulseDaemon::start({.server = GetParam()});
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<PulseDaemon> daemon = std::move(*started);
    constexpr const char* kHeadphones = "headphones";
    ASSERT_TRUE(daemon->addSink(kHeadphones)) << daemon->log();
    ASSERT_TRUE(makeTone(temp_ / "headphones.wav", 880, 10));
    auto headphones = playInto(kHeadphones, temp_ / "headphones.wav");
    ASSERT_TRUE(headphones);
    ASSERT_TRUE(daemon->waitForPlayers(1)) << daemon->log();

    PulseStaleServer stale(temp_ / "stale", daemon->socketPath());
    ASSERT_TRUE(stale.listening());
    std::ofstream(temp_ / "client.conf") << PulseStaleServer::clientConfig();
    const fs::path output = temp_ / "recording.wav";
    RealCapture capture(temp_.path(), {},
                        {{"PULSE_SERVER", stale.address()},
                         {"PULSE_CLIENTCONFIG", (temp_ / "client.conf").string()}});
    ASSERT_TRUE(capture.start(output)) << capture.process().readStderr();
    const auto ready = Clock::now();
    // The switch comes after the program's first look at the default, which it makes over a
    // connection of its own and closes.
    const auto looked = Clock::now() + 10s;
    while (stale.connectionsClosed() == 0 && Clock::now() < looked)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(stale.connectionsClosed(), 0);
    const int eventsBefore = stale.eventsKept();
    ASSERT_TRUE(daemon->setDefaultSink(kHeadphones));
    const std::string monitor = std::string(kHeadphones) + ".monitor";
    const auto limit = Clock::now() + 10s;
    while (!isRecorded(monitor) && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(isRecorded(monitor)) << "the recording never moved to " << monitor;
    // The change was there to announce, and none of it reached the capture program.
    EXPECT_GT(stale.eventsKept(), eventsBefore);
    const double moved = secondsBetween(ready, Clock::now());
    std::this_thread::sleep_for(1500ms);
    const double stopped = secondsBetween(ready, Clock::now());
    capture.stop();
    EXPECT_EQ(capture.process().wait(), 0);
    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    const auto after = slice(wav.left, kWavRate, moved + 0.3, stopped - 0.2);
    EXPECT_GT(toneLevel(after, kWavRate, 880), 0.05) << lastBytes(capture.process().readStderr());
}

INSTANTIATE_TEST_SUITE_P(BothServers, UnannouncedOutputChangeTest,
                         testing::Values(PulseDaemon::Server::pulseaudio,
                                         PulseDaemon::Server::pipewire),
                         serverName);

// A sound server that restarts mid-recording (killed and started again, or restarted by the
// user's service manager as one does for a headset that misbehaves) is followed: capture goes on
// on the new server, into the same file, and the time without a server is silence of its length.
struct ServerRestart {
    const char* name;
    PulseDaemon::Server server;
    /// How the server ends: killed (SIGKILL), or stopped as a service manager stops it (SIGTERM).
    int signal;
};

class ServerRestartTest : public testing::TestWithParam<ServerRestart> {
  protected:
    /// A daemon of the test's server with a 440 Hz tone playing into the speakers, and a
    /// recording of it that has run for two seconds.
    void startRecording() {
        auto started = PulseDaemon::start({.server = GetParam().server});
        ASSERT_TRUE(started) << started.error();
        daemon_ = std::move(*started);
        ASSERT_TRUE(makeTone(temp_ / "before.wav", 440, 10));
        auto player = playInto(PulseDaemon::kSpeakers, temp_ / "before.wav");
        ASSERT_TRUE(player);
        player_.emplace(std::move(*player));
        ASSERT_TRUE(daemon_->waitForPlayers(1)) << daemon_->log();
        capture_.emplace(temp_.path(), trace_);
        ASSERT_TRUE(capture_->start(output_)) << lastBytes(readFile(trace_));
        ready_ = Clock::now();
        std::this_thread::sleep_for(2s);
    }
    double now() const { return secondsBetween(ready_, Clock::now()); }

    TempDir temp_;
    const fs::path output_ = temp_ / "recording.wav";
    const fs::path trace_ = temp_ / "stderr.txt";
    std::unique_ptr<PulseDaemon> daemon_;
    std::optional<TestProcess> player_;
    std::optional<RealCapture> capture_;
    Clock::time_point ready_;
};

/// The first time from `from` seconds on where the `hz` tone of a 50 ms window is clearly there.
double toneOnset(const std::vector<std::int16_t>& samples, double from, double hz) {
    for (double at = from; at + 0.05 < double(samples.size()) / kWavRate; at += 0.01) {
        if (toneLevel(slice(samples, kWavRate, at, at + 0.05), kWavRate, hz) > 0.1) return at;
    }
    return -1;
}

/// The number after `key` in the trace, or -1.
double tracedSeconds(const std::string& trace, const std::string& key) {
    const auto at = trace.find(key);
    return at == std::string::npos ? -1 : std::stod(trace.substr(at + key.size()));
}

constexpr const char* kSetUpAgain = "Capture set up again after ";

TEST_P(ServerRestartTest, RecordingGoesOnAfterTheRestartWithTheGapAsSilence) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    ASSERT_TRUE(makeTone(temp_ / "after.wav", 880, 10));
    PulseDaemon* daemon = daemon_.get();
    RealCapture& capture = *capture_;
    const fs::path& output = output_;
    const fs::path& trace = trace_;
    const auto ready = ready_;

    const double gone = now();
    daemon->stopServer(GetParam().signal);
    std::this_thread::sleep_for(1s);
    auto again = daemon->startServerAgain();
    ASSERT_TRUE(again) << again.error();
    const double back = secondsBetween(ready, Clock::now());
    const std::string monitor = std::string(PulseDaemon::kSpeakers) + ".monitor";
    const auto limit = Clock::now() + 10s;
    while (!(isRecorded(monitor) && isRecorded(PulseDaemon::kMicrophone)) && Clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(isRecorded(monitor) && isRecorded(PulseDaemon::kMicrophone))
        << "capture was not set up again: " << lastBytes(readFile(trace));
    const auto sizeWhenBack = fs::file_size(output);

    std::this_thread::sleep_for(500ms);
    // The second tone starts between these two.
    const double launched = secondsBetween(ready, Clock::now());
    auto after = playInto(PulseDaemon::kSpeakers, temp_ / "after.wav");
    ASSERT_TRUE(after);
    ASSERT_TRUE(daemon->waitForPlayers(1)) << daemon->log();
    const double playing = secondsBetween(ready, Clock::now());
    std::this_thread::sleep_for(2500ms);
    const double stopped = secondsBetween(ready, Clock::now());
    const nlohmann::json result = capture.stop();
    EXPECT_EQ(capture.process().wait(), 0) << lastBytes(readFile(trace));

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    ASSERT_TRUE(result.is_object()) << lastBytes(readFile(trace));
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result.value("sizeBytes", std::uint64_t{0}), wav.fileSize);
    const double recorded = double(wav.left.size()) / kWavRate;
    // The file went on growing after the restart, and its timeline is the clock's.
    EXPECT_GT(double(wav.fileSize - sizeWhenBack) / 4 / kWavRate, 2.0);
    // (What a server had not handed over yet at the stop is not in the file: on PipeWire up to
    // a fifth of a second.)
    EXPECT_NEAR(recorded, stopped, 0.3);
    EXPECT_NEAR(result.value("durationSeconds", 0.0), recorded, 0.3);

    const double setUpAgain = tracedSeconds(readFile(trace), kSetUpAgain);
    ASSERT_GT(setUpAgain, 0) << lastBytes(readFile(trace));
    for (const auto* channel : {&wav.left, &wav.right}) {
        EXPECT_GT(toneLevel(slice(*channel, kWavRate, 0.5, gone - 0.2), kWavRate, 440), 0.05);
        // From the server's end until the second tone: silence, and the tone comes at its
        // true time (within what a server's first fragment may leave open: on PipeWire up to
        // a tenth of a second).
        const auto silent = slice(*channel, kWavRate, gone + 0.2, launched - 0.15);
        EXPECT_LT(rmsOf(silent), 0.001);
        const double onset = toneOnset(*channel, gone, 880);
        EXPECT_GT(onset, launched - 0.15);
        EXPECT_LT(onset, playing + 0.2) << "the second tone came at " << onset << " s";
        EXPECT_GT(toneLevel(slice(*channel, kWavRate, onset + 0.2, stopped - 0.2), kWavRate, 880),
                  0.05);
    }
    std::cout << "[ measured ] server away " << back - gone << " s; capture set up again "
              << setUpAgain << " s after the server went, " << setUpAgain - (back - gone)
              << " s after it was back; second tone at " << toneOnset(wav.left, gone, 880)
              << " s in the file, played between " << launched << " and " << playing << " s; file "
              << recorded << " s, duration " << result.value("durationSeconds", 0.0)
              << " s, wall clock " << stopped << " s\n";
}

TEST_P(ServerRestartTest, AServerThatDoesNotComeBackEndsTheRecordingAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    RealCapture& capture = *capture_;
    const fs::path& output = output_;
    const fs::path& trace = trace_;
    const auto ready = ready_;
    const double gone = now();
    daemon_->stopServer(GetParam().signal);

    // Without any stop, the stop result comes once the wait for the server is over.
    const auto line = capture.process().readLine(20s);
    const double ended = secondsBetween(ready, Clock::now());
    ASSERT_TRUE(line) << "the recording did not end by itself: " << lastBytes(readFile(trace));
    const auto status = capture.process().waitFor(5s);
    EXPECT_EQ(status, std::optional(1));
    const nlohmann::json result = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(result.is_object()) << *line;
    const std::string error = result.value("error", "");
    EXPECT_NE(error.find("the sound server went away"), std::string::npos) << error;
    EXPECT_NE(error.find("did not come back within 10 s"), std::string::npos) << error;
    EXPECT_TRUE(readFile(trace).ends_with(error + "\n")) << lastBytes(readFile(trace));
    EXPECT_GT(ended - gone, 9.5);
    EXPECT_LT(ended - gone, 13.0);

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.dataSize, wav.fileSize - 44);
    EXPECT_EQ(result.value("sizeBytes", std::uint64_t{0}), wav.fileSize);
    const double recorded = double(wav.left.size()) / kWavRate;
    EXPECT_NEAR(recorded, gone, 0.3);
    // The duration ends where the sound did, not after the time spent waiting for the server.
    // (What the server still held when it went, up to a few of its buffers, never reached the
    // file; the helper keeps no more than the file holds.)
    EXPECT_LE(result.value("durationSeconds", 0.0), recorded + 0.15);
    EXPECT_GT(toneLevel(slice(wav.left, kWavRate, 0.5, gone - 0.3), kWavRate, 440), 0.05);
    std::cout << "[ measured ] the recording ended " << ended - gone
              << " s after the server went; the file holds " << recorded << " s\n";
}

INSTANTIATE_TEST_SUITE_P(
    BothServers, ServerRestartTest,
    testing::Values(ServerRestart{"PulseAudioKilled", PulseDaemon::Server::pulseaudio, SIGKILL},
                    ServerRestart{"PipeWireRestarted", PulseDaemon::Server::pipewire, SIGTERM}),
    [](const testing::TestParamInfo<ServerRestart>& info) { return std::string(info.param.name); });

// A title is the user's text, of any length; the sound server takes a stream name only up to
// what fits in one of its packets, so it gets the start of the title.
class LongTitleTest : public OnEachServer {};

TEST_P(LongTitleTest, AMegabyteTitleRecordsAndTheServerSeesItsStart) {
    auto started = PulseDaemon::start({.server = GetParam()});
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<PulseDaemon> daemon = std::move(*started);
    // Two-byte characters from an odd offset on, so that any cut at an even length would split
    // one.
    std::string title = "Revision trimestral x";
    while (title.size() < 1024 * 1024) title += "\u00f1";
    ASSERT_TRUE(makeTone(temp_ / "speakers.wav", 440, 6));
    auto speakers = playInto(PulseDaemon::kSpeakers, temp_ / "speakers.wav");
    ASSERT_TRUE(speakers);
    ASSERT_TRUE(daemon->waitForPlayers(1)) << daemon->log();
    const fs::path output = temp_ / "long-title.wav";

    const fs::path trace = temp_ / "stderr.txt";
    RealCapture capture(temp_.path(), trace);
    ASSERT_TRUE(capture.start(output, title)) << lastBytes(readFile(trace));
    std::this_thread::sleep_for(1500ms);
    const std::string outputs = commandOutput({"pactl", "list", "source-outputs"});
    const nlohmann::json result = capture.stop();
    EXPECT_EQ(capture.process().wait(), 0) << lastBytes(readFile(trace));

    // The stream the server lists carries a name that is the title's start, whole characters.
    const std::string key = "media.name = \"";
    const auto at = outputs.find(key + "Revision trimestral");
    ASSERT_NE(at, std::string::npos) << outputs.substr(0, 4096);
    const std::size_t begin = at + key.size();
    const std::string name = outputs.substr(begin, outputs.find('"', begin) - begin);
    EXPECT_TRUE(title.starts_with(name));
    EXPECT_GT(name.size(), 100u);
    EXPECT_LE(name.size(), 1024u);
    EXPECT_NO_THROW(nlohmann::json(name).dump()) << "a character was cut";
    // The trace keeps the whole title.
    EXPECT_NE(readFile(trace).find("Decoded start request for title: " + title + "\n"),
              std::string::npos);

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("sizeBytes", std::uint64_t{0}), wav.fileSize);
    EXPECT_GT(toneLevel(slice(wav.left, kWavRate, 0.5, 1.2), kWavRate, 440), 0.05);
}

INSTANTIATE_TEST_SUITE_P(BothServers, LongTitleTest,
                         testing::Values(PulseDaemon::Server::pulseaudio,
                                         PulseDaemon::Server::pipewire),
                         serverName);

// A source's sound reaches the file whole, whichever source plays and on either server, also
// when the server's clock runs slower than the system's, as a sound card's crystal may: a source
// that is only late is waited for. One that then stops delivering holds nothing back.
struct WholeTone {
    const char* name;
    PulseDaemon::Server server;
    /// The tone plays into the microphone (else into the speakers).
    bool onMicrophone;
    /// The server's clock against the system's (see PulseDaemon::Config::clockSpeed).
    std::optional<double> clockSpeed;
};

class WholeToneTest : public testing::TestWithParam<WholeTone> {
  protected:
    TempDir temp_;
};

// 1% slow: far more than a crystal is off, so that a short recording shows what hours would.
constexpr double kSlowClock = 0.99;
constexpr auto kBothDelivering = 20s;
constexpr auto kOneDelivering = 3s;

/// The zero runs of `samples` from `from` seconds on, as text for a failure message.
std::string describeRuns(const std::vector<ZeroRun>& runs, double rate, double from) {
    std::size_t total = 0;
    std::ostringstream text;
    for (const ZeroRun& run : runs) total += run.length;
    text << runs.size() << " runs of zeros (" << total << " samples):";
    for (std::size_t i = 0; i < runs.size() && i < 10; ++i)
        text << " " << runs[i].length << " at " << from + double(runs[i].first) / rate << " s;";
    return text.str();
}

TEST_P(WholeToneTest, TheToneHasNoHoleAndGoesOnWhenTheOtherSourceStops) {
    const WholeTone tone = GetParam();
    auto started = PulseDaemon::start({.server = tone.server, .clockSpeed = tone.clockSpeed});
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<PulseDaemon> daemon = std::move(*started);
    const unsigned rate = tone.onMicrophone ? 16000 : 44100;
    const unsigned channels = tone.onMicrophone ? 1 : 2;
    const std::string source = tone.onMicrophone ? PulseDaemon::kMicrophone
                                                 : std::string(PulseDaemon::kSpeakers) + ".monitor";
    const double seconds = std::chrono::duration<double>(kBothDelivering + kOneDelivering).count();
    ASSERT_TRUE(makeTone(temp_ / "tone.wav", 440, seconds + 10, rate, channels));
    // A second of buffer, so that a loaded machine holding the player back makes no hole.
    auto player = TestProcess::start(
        {"paplay",
         std::string("--device=") +
             (tone.onMicrophone ? PulseDaemon::kMicrophoneInput : PulseDaemon::kSpeakers),
         "--latency-msec=1000", (temp_ / "tone.wav").string()},
        {});
    ASSERT_TRUE(player);
    ASSERT_TRUE(daemon->waitForPlayers(1)) << daemon->log();
    // The harness itself: a bare recorder of the same source, whose sound must be whole too.
    const fs::path bare = temp_ / "bare.raw";
    TestProcess::Options recorderOptions;
    recorderOptions.outputFile = bare;
    auto recorder = TestProcess::start(
        {"parec", "--raw", "--device=" + source, "--format=s16le", "--rate=" + std::to_string(rate),
         "--channels=" + std::to_string(channels), "--latency-msec=50"},
        recorderOptions);
    ASSERT_TRUE(recorder);

    const fs::path output = temp_ / "recording.wav";
    const fs::path trace = temp_ / "stderr.txt";
    RealCapture capture(temp_.path(), trace);
    ASSERT_TRUE(capture.start(output)) << lastBytes(readFile(trace));
    const auto ready = Clock::now();
    std::this_thread::sleep_for(kBothDelivering);
    // The other source stops delivering, as a device that the server puts to sleep.
    ASSERT_EQ(tone.onMicrophone
                  ? runCommand({"pactl", "suspend-sink", PulseDaemon::kSpeakers, "1"})
                  : runCommand({"pactl", "suspend-source", PulseDaemon::kMicrophone, "1"}),
              0);
    const double stoppedAt = secondsBetween(ready, Clock::now());
    std::this_thread::sleep_for(1s);
    const auto firstSize = fs::file_size(output);
    const auto firstLook = Clock::now();
    std::this_thread::sleep_for(kOneDelivering - 1s);
    const auto secondSize = fs::file_size(output);
    const double looked = secondsBetween(firstLook, Clock::now());
    const nlohmann::json result = capture.stop();
    capture.process().wait();
    recorder->signal(SIGTERM);
    recorder->wait();

    const std::string bytes = readFile(bare);
    std::vector<std::int16_t> heard(bytes.size() / (2 * channels));
    for (std::size_t i = 0; i < heard.size(); ++i)
        std::memcpy(&heard[i], bytes.data() + i * 2 * channels, 2);
    ASSERT_GT(heard.size(), rate * 10)
        << "the bare recorder heard little: " << readFile(temp_ / "bare.log");
    const auto bareRuns = zeroRuns(slice(heard, rate, 1.0, double(heard.size()) / rate));
    ASSERT_TRUE(bareRuns.empty()) << "the harness played with holes: "
                                  << describeRuns(bareRuns, rate, 1.0);

    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    ASSERT_TRUE(result.is_object()) << lastBytes(readFile(trace));
    // The file ends with the other source's last samples, if it had more: no hole in the tone.
    const double end = double(wav.left.size()) / kWavRate - 0.2;
    for (const auto* channel : {&wav.left, &wav.right}) {
        const auto runs = zeroRuns(slice(*channel, kWavRate, 1.0, end));
        EXPECT_TRUE(runs.empty()) << describeRuns(runs, kWavRate, 1.0);
        // In half-second windows: the microphone is resampled to follow the system audio's clock,
        // and on a loaded machine that follower bends its pitch by a few hundredths of a percent
        // (the arrivals it measures come late by varying amounts): the tone is there at its full
        // level, but one window over the whole span read it as a fifth of that.
        EXPECT_GT(weakestToneLevel(*channel, kWavRate, 440, stoppedAt + 0.5, end), 0.05);
    }
    // While the other source delivered nothing, the file grew with the tone as it played.
    const double grown = double(secondSize - firstSize) / 4 / kWavRate;
    EXPECT_GT(grown, 0.8 * tone.clockSpeed.value_or(1) * looked)
        << "grew by " << grown << " s in " << looked;
}

INSTANTIATE_TEST_SUITE_P(
    BothSources, WholeToneTest,
    // PulseAudio only: on the private PipeWire graph a bare recorder of the same source gets
    // holes of its own now and then (with the graph's clock slowed it gets nothing at all), so
    // there the harness cannot tell a hole of ours from one of the server's.
    testing::Values(
        WholeTone{"PulseAudioSpeakers", PulseDaemon::Server::pulseaudio, false, kSlowClock},
        WholeTone{"PulseAudioMicrophone", PulseDaemon::Server::pulseaudio, true, kSlowClock}),
    [](const testing::TestParamInfo<WholeTone>& info) { return std::string(info.param.name); });

TEST_F(PulseCaptureTest, ASoundServerThatGoesAwayIsReportedAndKeepsTheRecording) {
    const fs::path output = temp_ / "cut.wav";
    RealCapture capture(temp_.path());
    ASSERT_TRUE(capture.start(output)) << capture.process().readStderr();
    std::this_thread::sleep_for(1s);
    daemon_.reset();
    std::this_thread::sleep_for(300ms);
    const nlohmann::json result = capture.stop();
    EXPECT_EQ(capture.process().wait(), 1);
    const std::string errors = capture.process().readStderr();
    // The next test gets a daemon again.
    auto restarted = PulseDaemon::start({});
    ASSERT_TRUE(restarted) << restarted.error();
    daemon_ = std::move(*restarted);

    ASSERT_TRUE(result.is_object()) << errors;
    const std::string error = result.value("error", "");
    EXPECT_TRUE(error.starts_with("System audio capture stopped while recording: ") ||
                error.starts_with("Microphone capture stopped while recording: "))
        << error;
    EXPECT_NE(error.find("the sound server went away"), std::string::npos) << error;
    EXPECT_TRUE(errors.ends_with(error + "\n")) << errors;
    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.dataSize, wav.fileSize - 44);
    EXPECT_EQ(result.value("sizeBytes", std::uint64_t{0}), wav.fileSize);
    EXPECT_GT(double(wav.left.size()) / kWavRate, 0.8) << "the second before the server went";
}

TEST_F(PulseCaptureTest, WithoutASoundServerStartFailsAndLeavesNoFile) {
    PulseDaemon::exportNoServerEnvironment(temp_.path());
    const fs::path output = temp_ / "never.wav";

    RealCapture capture(temp_.path());
    EXPECT_FALSE(capture.start(output));
    capture.process().closeStdin();
    EXPECT_EQ(capture.process().wait(), 1);
    const std::string errors = capture.process().readStderr();
    ASSERT_FALSE(errors.empty());
    const std::string lastLine =
        errors.substr(errors.rfind('\n', errors.size() - 2) + 1, std::string::npos);
    EXPECT_EQ(lastLine, "No microphone input node is available for the Nuvelta audio session.\n");
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
