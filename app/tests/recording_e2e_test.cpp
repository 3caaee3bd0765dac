// One whole recording through the real capture program, driven by the local API as the web
// application drives it: pairing, start, stop, the inbox entry, claim and download. Once with
// the capture program's synthetic build (tones it makes itself), once with the shipped program
// recording real sound from a private PulseAudio daemon.
//
// The capture program is chosen through NUVELTA_HELPER_AUDIO_BIN, set for this whole process.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_test_server.h"
#include "fake_capture.h"
#include "local_api/pairing_routes.h"
#include "pulse_daemon_suite.h"
#include "pulse_sound.h"
#include "recording/audio_sidecar.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "traced_command.h"
#include "wav_audio.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kSession = "tab-7";
constexpr double kWavRate = 48000;

/// What the web application ends up with after one recording.
struct Recorded {
    json item;           // the inbox entry POST /recordings/stop answered
    std::string audio;   // GET /recordings/:id/audio after the claim
    double wallClock{};  // seconds from the start's answer to the stop request
};

/// The local API over a real store in a temporary directory, on an ephemeral port, with the
/// capture program at `program`.
class RecordingRoad {
  public:
    explicit RecordingRoad(const fs::path& program)
        : program_path_(program), program_("NUVELTA_HELPER_AUDIO_BIN", program.string()) {}

    /// Pairs as the web application does: a pair request, the approval from the tray, then the
    /// poll that hands out the token.
    void pair() {
        const HttpReply requested = server_.send(
            "POST", "/pair/request", {{"origin", kOrigin}, {"content-type", "application/json"}},
            json{{"origin", kOrigin}, {"sessionId", kSession}}.dump());
        ASSERT_EQ(requested.status, 200u) << requested.body;
        const std::string id = json::parse(requested.body)["requestId"];
        const auto approved = state_.approve_latest_pairing_request();
        ASSERT_TRUE(approved && *approved);
        const HttpReply polled = server_.send(
            "GET", "/pair/request/" + id + "?sessionId=" + kSession, {{"origin", kOrigin}});
        ASSERT_EQ(polled.status, 200u) << polled.body;
        const json answer = json::parse(polled.body);
        ASSERT_EQ(answer["paired"], true) << polled.body;
        token_ = answer["token"];
    }

    HttpReply call(std::string_view method, const std::string& target, std::string body = {}) {
        HeaderList headers{{"origin", kOrigin},
                           {"x-nuvelta-helper-token", token_},
                           {"x-nuvelta-helper-session", kSession}};
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return server_.send(method, target, headers, std::move(body));
    }

    /// Records for `length` from the start's answer, then stops, claims the entry and downloads
    /// its audio.
    void record(Clock::duration length, Recorded& out) {
        const HttpReply started =
            call("POST", "/recordings/start", R"({"mode":"mixed","source":"web","title":"Demo"})");
        ASSERT_EQ(started.status, 200u) << started.body;
        const auto since = Clock::now();
        const std::string id = json::parse(started.body)["recordingId"];
        std::this_thread::sleep_until(since + length);
        out.wallClock = std::chrono::duration<double>(Clock::now() - since).count();

        const HttpReply stopped = call("POST", "/recordings/stop");
        ASSERT_EQ(stopped.status, 200u) << stopped.body;
        const json answer = json::parse(stopped.body);
        EXPECT_EQ(answer["status"], "pending_claim");
        out.item = answer["item"];
        EXPECT_EQ(out.item["id"], id);
        EXPECT_EQ(out.item["state"], "pending_claim");

        const HttpReply claimed = call("POST", "/recordings/" + id + "/claim");
        ASSERT_EQ(claimed.status, 200u) << claimed.body;
        const HttpReply audio = call("GET", "/recordings/" + id + "/audio");
        ASSERT_EQ(audio.status, 200u) << audio.body;
        EXPECT_EQ(audio.header("content-type"), "audio/wav");
        out.audio = audio.body;
        // The download is the file the capture program wrote, as it lies in the inbox.
        EXPECT_EQ(fs::file_size(dir_ / "data" / "recordings" / (id + ".wav")), out.audio.size());
    }

    /// Starts a recording and waits `length`; its id.
    std::string start_and_wait(Clock::duration length) {
        const HttpReply started =
            call("POST", "/recordings/start", R"({"mode":"mixed","source":"web","title":"Demo"})");
        EXPECT_EQ(started.status, 200u) << started.body;
        std::this_thread::sleep_for(length);
        return json::parse(started.body).value("recordingId", "");
    }
    pid_t capture_pid() {
        const auto pids = children_named(program_path_.filename());
        return pids.size() == 1 ? pids.front() : -1;
    }
    /// The inbox as GET /recordings/pending lists it.
    json pending() {
        const HttpReply listed = call("GET", "/recordings/pending");
        EXPECT_EQ(listed.status, 200u) << listed.body;
        return json::parse(listed.body).at("items");
    }
    fs::path recording_file(const std::string& id) const {
        return dir_ / "data" / "recordings" / (id + ".wav");
    }

  private:
    TempDir dir_;
    ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};  // the capture program's log goes here
    fs::path program_path_;
    ScopedEnv program_;
    AppState state_ =
        AppState::from_store(HelperStore::open_at(dir_ / "data" / "helper.db").value()).value();
    ApiTestServer server_{state_};
    std::string token_;
};

/// The downloaded WAV: 48 kHz stereo 16-bit, a header that matches its size and the size and
/// rounded duration of its inbox entry, as long as the recording took, and both tones on both
/// channels while they sounded.
void expectRecordingOfBothTones(const Recorded& recorded, double systemHz, double microphoneHz,
                                double from, double to) {
    const WavFile wav = parseWav(recorded.audio);
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.audioFormat, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_EQ(wav.bitsPerSample, 16);
    EXPECT_EQ(wav.riffSize, wav.fileSize - 8);
    EXPECT_EQ(wav.dataSize, wav.fileSize - 44);
    EXPECT_EQ(recorded.item["sizeBytes"], wav.fileSize);

    const double seconds = double(wav.left.size()) / kWavRate;
    EXPECT_NEAR(seconds, recorded.wallClock, 0.25);
    EXPECT_EQ(recorded.item["durationSeconds"], std::lround(seconds));

    for (const auto* channel : {&wav.left, &wav.right}) {
        const auto sounding = slice(*channel, kWavRate, from, to);
        EXPECT_GT(toneLevel(sounding, kWavRate, systemHz), 0.05);
        // The microphone's tone, which follows the system audio's clock, in half-second windows.
        EXPECT_GT(weakestToneLevel(*channel, kWavRate, microphoneHz, from, to), 0.05);
        EXPECT_LT(toneLevel(sounding, kWavRate, 700), 0.01);
    }
}

TEST(RecordingEndToEnd, SyntheticCaptureProgramRecordsItsTonesIntoTheInbox) {
    // The synthetic platform plays 440 Hz as system audio and 1000 Hz as the microphone.
    ScopedEnv system("NUVELTA_SYNTHETIC_SYSTEM_TONE", "440");
    ScopedEnv microphone("NUVELTA_SYNTHETIC_MICROPHONE_TONE", "1000");
    RecordingRoad road(NUVELTA_SYNTHETIC_AUDIO_BIN);
    ASSERT_NO_FATAL_FAILURE(road.pair());
    Recorded recorded;
    ASSERT_NO_FATAL_FAILURE(road.record(3s, recorded));
    expectRecordingOfBothTones(recorded, 440, 1000, 0.5, 2.5);
}

/// A recording whose capture failed part-way is in the inbox with what its file holds: a WAV
/// whose header matches its length, and the entry's size and duration.
/// `seconds`: the length the entry keeps; none when it is what the file holds, in whole seconds.
void expectKeptInTheInbox(RecordingRoad& road, const std::string& id, std::optional<int> seconds) {
    const json items = road.pending();
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["id"], id);
    EXPECT_EQ(items[0]["state"], "pending_claim");
    std::ifstream in(road.recording_file(id), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const WavFile wav = parseWav(bytes);
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.dataSize, wav.fileSize - 44);
    EXPECT_EQ(items[0]["sizeBytes"], wav.fileSize);
    const long held = std::lround(double(wav.left.size()) / kWavRate);
    EXPECT_EQ(items[0]["durationSeconds"], seconds.value_or(std::max(held, 1L)));
    EXPECT_LE(items[0]["durationSeconds"].get<long>(), std::max(held, 1L))
        << "never longer than the file";
    EXPECT_GE(wav.left.size(), std::size_t(kWavRate)) << "at least the first second";
}

TEST(RecordingEndToEnd, ASoundServerLostMidRecordingKeepsWhatWasCaptured) {
    // The system stream ends after 1 s, the microphone after 1.5 s: the capture fails at stop.
    ScopedEnv system("NUVELTA_SYNTHETIC_SYSTEM_LOST", "100");
    ScopedEnv microphone("NUVELTA_SYNTHETIC_MICROPHONE_LOST", "70");
    RecordingRoad road(NUVELTA_SYNTHETIC_AUDIO_BIN);
    ASSERT_NO_FATAL_FAILURE(road.pair());
    const std::string id = road.start_and_wait(2s);
    const HttpReply stopped = road.call("POST", "/recordings/stop");
    EXPECT_EQ(stopped.status, 500u);
    EXPECT_EQ(stopped.body,
              "El sidecar de audio termino antes de iniciar: System audio capture stopped while "
              "recording: the sound server went away (Connection terminated). El audio grabado "
              "quedo en el inbox local.");
    // The sound stopped coming after at most 1.5 s of the 2 s: the entry keeps what the file holds.
    expectKeptInTheInbox(road, id, std::nullopt);
}

TEST(RecordingEndToEnd, AKilledCaptureProgramLeavesItsRecordingInTheInbox) {
    RecordingRoad road(NUVELTA_SYNTHETIC_AUDIO_BIN);
    ASSERT_NO_FATAL_FAILURE(road.pair());
    const std::string id = road.start_and_wait(2300ms);
    ASSERT_EQ(::kill(road.capture_pid(), SIGKILL), 0);
    const HttpReply stopped = road.call("POST", "/recordings/stop");
    EXPECT_EQ(stopped.status, 500u);
    EXPECT_TRUE(stopped.body.ends_with(" El audio grabado quedo en el inbox local."))
        << stopped.body;
    expectKeptInTheInbox(road, id, 2);
}

TEST(RecordingEndToEnd, ARecordingThatCouldNotBeFlushedToDiskIsKeptAndTheStopSaysSo) {
    // The capture program as the helper starts it, each of its file syncs failing as a dying
    // disk's would.
    TempDir wrapper;
    const fs::path program = wrapper / "nuvelta-helper-audio";
    std::ofstream script(program);
    script << "#!/bin/sh\nexec";
    for (const std::string& word :
         strace_command({"-o", "/dev/null", "-e", "trace=fdatasync", "-e",
                         "inject=fdatasync:error=EIO", NUVELTA_SYNTHETIC_AUDIO_BIN}))
        script << " '" << word << "'";
    script << "\n";
    script.close();
    fs::permissions(program, fs::perms::owner_all);
    RecordingRoad road(program);
    ASSERT_NO_FATAL_FAILURE(road.pair());
    const std::string id = road.start_and_wait(2300ms);
    const HttpReply stopped = road.call("POST", "/recordings/stop");
    EXPECT_EQ(stopped.status, 500u);
    EXPECT_EQ(stopped.body, "El sidecar de audio termino antes de iniciar: Could not flush \"" +
                                road.recording_file(id).string() +
                                "\" to disk: Input/output error. El audio grabado quedo en el "
                                "inbox local.");
    expectKeptInTheInbox(road, id, 2);
}

TEST(RecordingEndToEnd, AOneMegabyteTitleStartsAtOnce) {
    RecordingRoad road(NUVELTA_SYNTHETIC_AUDIO_BIN);
    ASSERT_NO_FATAL_FAILURE(road.pair());
    const std::string title(1 << 20, 'T');
    const HttpReply started =
        road.call("POST", "/recordings/start",
                  json{{"mode", "mixed"}, {"source", "web"}, {"title", title}}.dump());
    ASSERT_EQ(started.status, 200u) << started.body.substr(0, 300);
    const HttpReply stopped = road.call("POST", "/recordings/stop");
    EXPECT_EQ(stopped.status, 200u) << stopped.body.substr(0, 300);
}

class RealSoundRecording : public PulseDaemonSuite {};

TEST_F(RealSoundRecording, ShippedCaptureProgramRecordsTheSpeakersAndTheMicrophone) {
    TempDir sounds;
    ASSERT_TRUE(makeTone(sounds / "speakers.wav", 440, 10));
    ASSERT_TRUE(makeTone(sounds / "microphone.wav", 1000, 10, 16000, 1));
    RecordingRoad road(fs::path(NUVELTA_BIN_DIR) / "nuvelta-helper-audio");
    ASSERT_NO_FATAL_FAILURE(road.pair());

    // Both tones already sound when the recording starts, however slowly the players got going.
    auto speakers = playInto(PulseDaemon::kSpeakers, sounds / "speakers.wav");
    auto microphone = playInto(PulseDaemon::kMicrophoneInput, sounds / "microphone.wav");
    ASSERT_TRUE(speakers && microphone);
    ASSERT_TRUE(daemon_->waitForPlayers(2)) << daemon_->log();
    Recorded recorded;
    ASSERT_NO_FATAL_FAILURE(road.record(3s, recorded));
    expectRecordingOfBothTones(recorded, 440, 1000, 0.5, 2.5);
}

}  // namespace
