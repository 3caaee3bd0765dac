/*
 * Runs whole recording sessions against a synthetic platform that plays tones, fails chosen steps
 * and logs device calls as text events. A test fills in a SyntheticConfig, has the fixture build a
 * session from it, starts and stops it, and then compares the stop result, the error texts, the
 * event log and the WAV file on disk. The sources deliver in real time, so tests sleep while audio
 * arrives and allow some slack in their limits. A start that fails leaves its pieces in place, and
 * the test then calls cleanUp to remove them.
 */
#include "audio_tap_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <regex>
#include <thread>

#include "capture_test_support.h"
#include "synthetic_platform.h"

namespace {

using namespace std::chrono_literals;

// The four bytes are the ASCII letters "nope"; error texts show the code both as the decimal
// 1852797029 and as those letters.
constexpr OSStatus kNope = 0x6E6F7065;

// `platform` is replaced by each call of make, so happened, eventsFrom and awaitSystemCallbacks
// look at the latest session's platform only. The output path stays the same for all sessions of
// one test.
class Session : public ::testing::Test {
  protected:
    std::shared_ptr<AudioTapSession> make(SyntheticConfig config = {},
                                          const std::string& mode = "mixed") {
        platform = std::make_shared<SyntheticPlatform>(std::move(config));
        auto created = AudioTapSession::init({mode, output.string(), "Weekly sync"}, platform);
        EXPECT_TRUE(created.has_value());
        return created ? *created : nullptr;
    }
    // Returns an empty text if the start succeeds, so a caller comparing texts fails as well and
    // no missing error is read.
    std::string startError(AudioTapSession& session) {
        auto started = session.start();
        EXPECT_FALSE(started.has_value());
        return started ? "" : description(started.error());
    }
    // The clean-up is run with the session's stateLock held. It also deletes the recording, so it
    // suits a failed start, not a recording that should stay.
    void cleanUp(AudioTapSession& session) {
        std::lock_guard lock(session.stateLock);
        session.unsafeCleanupAndDiscard();
    }
    // Matching by prefix lets a test name just the step, or go on to the identifiers and settings
    // that follow it in the event.
    bool happened(const std::string& prefix) const {
        const auto events = platform->events();
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); });
    }
    // Returns the first matching event and everything logged after it, in order; the result is
    // empty when nothing matches.
    std::vector<std::string> eventsFrom(const std::string& prefix) const {
        const auto events = platform->events();
        auto first = std::find_if(events.begin(), events.end(),
                                  [&](const std::string& e) { return e.starts_with(prefix); });
        return {first, events.end()};
    }

    // Waits until the tap queue has been handed `count` callbacks, then a little more so that
    // it has worked through them.
    void awaitSystemCallbacks(std::uint64_t count) {
        // The deadline keeps a platform that stops delivering from hanging the test: after 10 s
        // the wait ends and the test's own checks decide.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (platform->systemCallbacks() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
    }

    TempDir dir;
    // Initialised from `dir`, so it has to be declared after it. The "recordings" folder lies one
    // level below the temporary directory.
    std::filesystem::path output = dir / "recordings" / "r1.wav";
    std::shared_ptr<SyntheticPlatform> platform;
};

TEST_F(Session, RecordsAndStopsOnceWithTheSameResultAfterwards) {
    auto session = make();
    ASSERT_TRUE(session->start().has_value());
    // The refused second start must leave the running recording alone, which the next check and
    // the stop below confirm.
    EXPECT_EQ(startError(*session), "The Nuvelta audio session is already running.");
    EXPECT_TRUE(session->isRunning());
    // The writer hands over blocks of 100 ms, 19200 bytes each, so half a second leaves room for
    // several of them.
    std::this_thread::sleep_for(500ms);
    // The mixer writes while recording; the header still claims no data.
    EXPECT_GT(std::filesystem::file_size(output), 44U);

    const auto first = session->stop();
    // The streamed text is evaluated only when the assertion fails, which is exactly when there is
    // an error to read.
    ASSERT_TRUE(first.has_value()) << description(first.error());
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(first->sizeBytes, std::filesystem::file_size(output));
    const WavFile wav = readWav(output);
    EXPECT_EQ(wav.dataSize + 44U, first->sizeBytes);
    // The duration is the larger of the time that ran and the length of the samples, so it can
    // exceed what the file holds but never fall below it.
    EXPECT_GE(first->durationSeconds, wav.left.size() / 48000.0);

    const auto second = session->stop();
    ASSERT_TRUE(second.has_value());
    // Equality includes the duration, so a second stop has to return the first result and not
    // measure the time again.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(std::filesystem::file_size(output), first->sizeBytes);
}

TEST_F(Session, StartRefusesAnyModeButMixedBeforeTouchingAnything) {
    // The mode is compared with its case: "Mixed" passes init and is refused by start, before the
    // platform logs a single event.
    auto session = make({}, "Mixed");
    EXPECT_EQ(startError(*session), "The Nuvelta audio session only supports mixed mode.");
    EXPECT_TRUE(platform->events().empty());
}

TEST_F(Session, StopWithoutARunningRecordingFails) {
    auto never = make();
    auto stopped = never->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(description(stopped.error()), "The Nuvelta audio session is not running.");

    SyntheticConfig config;
    // Starting the device is the last set-up step to fail in these tests, so even a session that
    // got this far does not count as running.
    config.failingSteps["deviceStart"] = kNope;
    auto failed = make(config);
    startError(*failed);
    stopped = failed->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(description(stopped.error()), "The Nuvelta audio session is not running.");
    cleanUp(*failed);
}

TEST_F(Session, ARecordingWithoutAnyFrameLeavesTheHeaderAndTheClockDuration) {
    SyntheticConfig config;
    // 48000 * 120 frames are 120 s at 48 kHz, far longer than the 200 ms this recording lasts.
    config.system.framesPerBuffer = 48000 * 120;  // the first buffer would come after two minutes
    config.microphone.framesPerBuffer = 48000 * 120;
    auto session = make(config);
    ASSERT_TRUE(session->start().has_value());
    std::this_thread::sleep_for(200ms);
    const auto result = session->stop();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->sizeBytes, 44U);
    EXPECT_EQ(std::filesystem::file_size(output), 44U);
    // With no frames the duration can only come from the clock. The lower limit is 10 ms under the
    // sleep, and the upper one is wide enough for a busy machine.
    EXPECT_GE(result->durationSeconds, 0.19);
    EXPECT_LT(result->durationSeconds, 10.0);
}

TEST_F(Session, AsksForMicrophoneAccessByTheAuthorisationStatus) {
    struct Case {
        std::int32_t status;
        bool grants;
        bool device;
        std::string error;  // empty: access granted
        bool prompted;
    };
    // Status 3 goes on without a prompt or a device check. Status 0 prompts, and then needs both
    // the grant and a device. The last three rows would be granted if asked, which shows that they
    // are refused without asking; 7, a status with no row of its own meaning, is reported as
    // denied.
    const Case cases[] = {
        {3, false, false, "", false},
        {0, true, true, "", true},
        {0, true, false, "No microphone input device is available for the Nuvelta helper.", true},
        {0, false, true, "Microphone permission was denied for the Nuvelta helper.", true},
        {1, true, true, "Microphone permission is restricted on this macOS account.", false},
        {2, true, true, "Microphone permission was denied for the Nuvelta helper.", false},
        {7, true, true, "Microphone permission was denied for the Nuvelta helper.", false},
    };
    for (const Case& c : cases) {
        SyntheticConfig config;
        config.permissionStatus = c.status;
        config.promptGrants = c.grants;
        config.hasCaptureDevice = c.device;
        auto session = make(config);
        auto started = session->start();
        if (c.error.empty()) {
            EXPECT_TRUE(started.has_value()) << c.status;
            EXPECT_TRUE(session->stop().has_value());
        } else {
            ASSERT_FALSE(started.has_value()) << c.status;
            EXPECT_EQ(description(started.error()), c.error) << c.status;
            EXPECT_FALSE(happened("installTap")) << "no device is touched before access";
            cleanUp(*session);
        }
        // Looked at after the stop or the clean-up, so it covers the whole life of the session.
        EXPECT_EQ(happened("requestAccess"), c.prompted) << c.status;
        // An account that already decided gets no device check.
        if (c.status != 0) {
            EXPECT_FALSE(happened("hasCaptureDevice")) << c.status;
        }
    }
}

TEST_F(Session, EveryFailingSetUpStepHasItsTextAndCleanUpRemovesWhatExists) {
    struct Case {
        std::string step;
        std::string operation;
        std::vector<std::string> cleanUp;  // the tear-down events, in order
    };
    // The microphone is set up before the system audio, so every row removes its tap and stops its
    // engine. The system pieces follow in the reverse order of their making, and only those that
    // exist: when createAggregateDevice fails there is a process tap 100 to destroy but no device
    // 101.
    const Case cases[] = {
        {"createProcessTap", "create the Core Audio tap", {"removeTap", "stopEngine"}},
        {"createAggregateDevice",
         "create the aggregate device",
         {"removeTap", "stopEngine", "destroyProcessTap 100"}},
        {"tapUID",
         "query the tap UID",
         {"removeTap", "stopEngine", "destroyAggregateDevice 101", "destroyProcessTap 100"}},
        {"setTapList",
         "attach the tap to the aggregate device",
         {"removeTap", "stopEngine", "destroyAggregateDevice 101", "destroyProcessTap 100"}},
        {"inputStreamFormat",
         "query the aggregate stream format",
         {"removeTap", "stopEngine", "destroyAggregateDevice 101", "destroyProcessTap 100"}},
        {"createIOProc",
         "create the aggregate IOProc",
         {"removeTap", "stopEngine", "destroyAggregateDevice 101", "destroyProcessTap 100"}},
        // The I/O proc of a device that failed to start is stopped and destroyed first.
        {"deviceStart",
         "start the aggregate device",
         {"removeTap", "stopEngine", "deviceStop 101 7101", "destroyIOProc 101 7101",
          "destroyAggregateDevice 101", "destroyProcessTap 100"}},
    };
    for (const Case& c : cases) {
        SyntheticConfig config;
        // One step fails per session; the steps before it succeed and leave something behind for
        // the clean-up.
        config.failingSteps[c.step] = kNope;
        auto session = make(config);
        EXPECT_EQ(startError(*session),
                  "Core Audio error while trying to " + c.operation + ": 1852797029 (nope)");
        EXPECT_FALSE(session->isRunning());
        EXPECT_TRUE(std::filesystem::exists(output)) << "start leaves the pieces to the clean-up";
        cleanUp(*session);
        std::vector<std::string> teardown = eventsFrom("removeTap bus=0");
        teardown.erase(teardown.begin());  // the removal before installing the tap
        // Skips the set-up events up to the next removeTap, which is the first event of the
        // clean-up. The braces build a new vector from the range before the assignment replaces
        // the old one, so the iterators are still good while they are read.
        teardown = {std::find_if(teardown.begin(), teardown.end(),
                                 [](const std::string& e) { return e.starts_with("removeTap"); }),
                    teardown.end()};
        // The sizes must agree before the loop indexes both lists, and an extra tear-down event
        // fails here too.
        ASSERT_EQ(teardown.size(), c.cleanUp.size()) << c.step;
        for (std::size_t i = 0; i < teardown.size(); ++i)
            EXPECT_TRUE(teardown[i].starts_with(c.cleanUp[i])) << c.step << ": " << teardown[i];
        EXPECT_FALSE(std::filesystem::exists(output)) << c.step;
        // A second clean-up finds nothing left to do.
        const auto before = platform->events().size();
        cleanUp(*session);
        // The log must not grow: each piece is forgotten once it is removed, so no identifier is
        // destroyed twice.
        EXPECT_EQ(platform->events().size(), before);
    }
}

TEST_F(Session, AnUnreadableDefaultOutputLeavesTheTapWithoutDevice) {
    // Either failure, finding the default output or reading its UID, costs only the device
    // binding; the recording starts all the same.
    for (const std::string step : {"defaultOutputDevice", "deviceUID"}) {
        SyntheticConfig config;
        config.failingSteps[step] = kNope;
        auto session = make(config);
        ASSERT_TRUE(session->start().has_value()) << step;
        EXPECT_TRUE(
            happened("createProcessTap 100 name=Weekly sync private=1 exclusive=0 "
                     "excluded=0 device=none stream=none"))
            << step;
        EXPECT_TRUE(session->stop().has_value());
    }
    // The same start without a fault shows the difference: the tap is bound to the output device
    // and its stream 0.
    auto session = make();
    ASSERT_TRUE(session->start().has_value());
    EXPECT_TRUE(
        happened("createProcessTap 100 name=Weekly sync private=1 exclusive=0 excluded=0 "
                 "device=synthetic-output-1 stream=0"));
    EXPECT_TRUE(session->stop().has_value());
}

TEST_F(Session, EachSessionNamesItsAggregateDeviceWithAFreshUuid) {
    std::vector<std::string> uids;
    for (int i = 0; i < 2; ++i) {
        auto session = make();
        ASSERT_TRUE(session->start().has_value());
        ASSERT_TRUE(session->stop().has_value());
        // Kept in a named string because `match` refers to its characters, which have to outlive
        // the search.
        const std::string created = eventsFrom("createAggregateDevice").front();
        std::smatch match;
        // The pattern accepts only a random (version 4) UUID in capitals: the third group starts
        // with 4 and the fourth with 8, 9, A or B.
        ASSERT_TRUE(std::regex_search(created, match,
                                      std::regex("name=Nuvelta Helper Capture uid=([0-9A-F]{8}-"
                                                 "[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                                 "[0-9A-F]{12}) private=1 tapautostart=1")))
            << created;
        uids.push_back(match[1]);
        EXPECT_TRUE(happened("setTapList 101 synthetic-tap-100"));
        EXPECT_TRUE(happened("createIOProc 101 queue=com.nuvelta.helper.audio.tap"));
        EXPECT_TRUE(happened("installTap bus=0 size=1024"));
    }
    EXPECT_NE(uids[0], uids[1]);
}

TEST_F(Session, MicrophoneSetUpFailures) {
    SyntheticConfig noMicrophone;
    // An input with no channels counts as no microphone, and is refused before a tap is installed
    // on it.
    noMicrophone.microphone.channels = 0;
    auto session = make(noMicrophone);
    EXPECT_EQ(startError(*session),
              "No microphone input node is available for the Nuvelta audio session.");
    EXPECT_FALSE(happened("installTap"));
    cleanUp(*session);

    SyntheticConfig engineFails;
    engineFails.engineStartError = "The operation couldn't be completed. (engine error -10875.)";
    session = make(engineFails);
    // The engine's text is passed on as it is, without the "Core Audio error" wording of the
    // device steps.
    EXPECT_EQ(startError(*session), "The operation couldn't be completed. (engine error -10875.)");
    EXPECT_TRUE(happened("installTap"));
    // The microphone engine starts before the system tap is made, so its failure leaves nothing to
    // destroy on the system side.
    EXPECT_FALSE(happened("createProcessTap"));
    cleanUp(*session);
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(Session, AFaultySourceIsReportedAtTheStopWhileTheOtherGoesOn) {
    // A second of microphone audio (1000 Hz) arrives at once after one second and after two;
    // the system source (440 Hz) fails a tenth of a second after the first, and only its later
    // callbacks are dropped.
    SyntheticConfig config;
    config.microphone = SyntheticSource{.toneHz = 1000, .framesPerBuffer = 48000};
    // System callbacks come every 10 ms, so number 110 falls at about 1.1 s. The second fault, two
    // callbacks later, is of another kind, which shows that the first error is the one kept.
    config.systemFaults = {{110, SystemBufferFault::nullData}, {112, SystemBufferFault::zeroBytes}};
    auto session = make(config);
    ASSERT_TRUE(session->start().has_value());
    awaitSystemCallbacks(114);
    // Callback 114 comes at about 1.14 s; the further wait takes the recording past two seconds,
    // when the microphone's second buffer arrives.
    std::this_thread::sleep_for(1200ms);

    const auto stopped = session->stop();
    // A source that fails does not fail the stop: the result has a value, and its `error` carries
    // the text.
    ASSERT_TRUE(stopped.has_value()) << description(stopped.error());
    EXPECT_EQ(stopped->error, "Audio format error: System tap buffer data was unexpectedly nil.");
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(session->finalizedResult(), *stopped);
    const WavFile wav = readWav(output);
    EXPECT_EQ(wav.dataSize + 44U, stopped->sizeBytes);
    EXPECT_EQ(wav.fileSize, stopped->sizeBytes);
    // Before the fault both sources are mixed; after it the microphone's samples alone.
    for (const auto* channel : {&wav.left, &wav.right}) {
        // Each source is expected at 0.25 in the mix. The windows of 0.7 s hold whole periods of
        // both tones, 308 at 440 Hz and 700 at 1000 Hz, and keep clear of the fault at 1.1 s.
        EXPECT_NEAR(toneLevel(slice(*channel, 48000, 0.2, 0.9), 48000, 440), 0.25, 0.03);
        EXPECT_NEAR(toneLevel(slice(*channel, 48000, 1.3, 2.0), 48000, 1000), 0.25, 0.03)
            << "the microphone's second was written";
        EXPECT_LT(toneLevel(slice(*channel, 48000, 1.3, 2.0), 48000, 440), 0.01);
    }
}

TEST_F(Session, TheLastPieceThatTheDeviceHandsOverAtTheStopIsInTheFile) {
    // A silent microphone, so the file's energy is the system tone's alone.
    SyntheticConfig config;
    config.microphone.amplitude = 0;
    config.systemTailFrames = 1200;
    auto session = make(config);
    ASSERT_TRUE(session->start().has_value());
    std::this_thread::sleep_for(500ms);
    const auto stopped = session->stop();
    ASSERT_TRUE(stopped.has_value()) << description(stopped.error());
    ASSERT_TRUE(happened("deviceStop tail=1200"));

    // Read after the stop, so that the count is final before the expected energy is added up.
    const std::uint64_t frames = platform->systemFrames();
    double expected = 0;
    for (std::uint64_t k = 0; k < frames; ++k) {
        const double value = 0.25 * std::sin(2 * std::numbers::pi * 440 * k / 48000.0);
        expected += value * value;
    }
    double written = 0;
    for (const std::int16_t sample : readWav(output).left)
        written += (sample / 32767.0) * (sample / 32767.0);
    // Comparing energy needs no alignment, since silence before or after the tone adds nothing.
    // About 25200 frames are delivered; losing the 1200 of the tail would take nearly 5% off the
    // ratio, ten times the tolerance.
    EXPECT_NEAR(written / expected, 1.0, 0.005) << frames << " system frames were delivered";
}

// The zero runs of one channel, as text for a failure message.
std::string describeRuns(const std::vector<ZeroRun>& runs) {
    std::size_t total = 0;
    for (const ZeroRun& run : runs) total += run.length;
    std::string text = std::to_string(runs.size()) + " runs of zeros (" + std::to_string(total) +
                       " samples), the first at frame " +
                       (runs.empty() ? std::string("-") : std::to_string(runs[0].first));
    return text;
}

TEST_F(Session, ASourceThatIsLateIsWaitedForAndItsSoundHasNoHole) {
    // One source plays a tone, the other exact silence; the silent one's samples are zeros, so
    // any padding of the tone shows as a run of zeros in the file.
    struct Case {
        const char* name;
        SyntheticSource system;
        SyntheticSource microphone;
        double speed;
    };
    const SyntheticSource silentSystem{.amplitude = 0};
    const SyntheticSource silentMicrophone{.channels = 1, .amplitude = 0, .framesPerBuffer = 1024};
    const Case cases[] = {
        // The microphone hands over 100 ms at a time, the system audio 10 ms.
        {"late microphone",
         silentSystem,
         {.channels = 1, .toneHz = 1000, .framesPerBuffer = 4800},
         1},
        {"late system audio", {.framesPerBuffer = 4800}, silentMicrophone, 1},
        // Both come 1% slower than the mixer's timer, as from a sound card with a slow clock.
        {"slow clock", SyntheticSource{}, silentMicrophone, 0.99},
    };
    for (const Case& c : cases) {
        SyntheticConfig config;
        config.system = c.system;
        config.microphone = c.microphone;
        // At 0.99 a second of the mixer's timer brings only 47520 frames, so a mixer that wrote by
        // its timer alone would run dry and pad the tone.
        config.speed = c.speed;
        auto session = make(config);
        ASSERT_TRUE(session->start().has_value()) << c.name;
        std::this_thread::sleep_for(1500ms);
        const auto stopped = session->stop();
        ASSERT_TRUE(stopped.has_value()) << c.name;
        const WavFile wav = readWav(output);
        // Guards the slice below: 1.5 s of recording has to leave more than one second in the
        // file.
        ASSERT_GT(wav.left.size(), 48000U) << c.name;
        // The stop writes what is left; the silent source may end later than the tone.
        for (const auto* channel : {&wav.left, &wav.right}) {
            const auto runs = zeroRuns(slice(*channel, 48000, 0, channel->size() / 48000.0 - 0.1));
            EXPECT_TRUE(runs.empty()) << c.name << ": " << describeRuns(runs);
        }
        EXPECT_GE(wav.left.size(), platform->systemFrames()) << c.name << ": all was written";
    }
}

TEST_F(Session, ASourceThatDeliversNothingDoesNotHoldTheOtherBack) {
    struct Case {
        const char* name;
        SyntheticConfig config;
    };
    SyntheticConfig silentMicrophone;  // the first microphone buffer would come after two minutes
    silentMicrophone.microphone.framesPerBuffer = 48000 * 120;
    SyntheticConfig silentSystem;
    silentSystem.system.framesPerBuffer = 48000 * 120;
    // 20 buffers of 1024 frames last 20480 / 48000 = 0.43 s, so the loss falls well before the
    // first look at the file.
    SyntheticConfig lostMicrophone;  // 48 kHz, 1024 frames a buffer: lost after about 0.4 s
    lostMicrophone.microphoneLostAt = 20;
    const Case cases[] = {{"silent microphone", silentMicrophone},
                          {"silent system audio", silentSystem},
                          {"lost microphone", lostMicrophone}};
    for (const Case& c : cases) {
        auto session = make(c.config);
        ASSERT_TRUE(session->start().has_value()) << c.name;
        // The first second lets the start pass, so the growth measured next is that of a recording
        // under way.
        std::this_thread::sleep_for(1000ms);
        const auto firstSize = std::filesystem::file_size(output);
        const auto firstLook = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(600ms);
        const auto grown = std::filesystem::file_size(output) - firstSize;
        // The time is measured because a sleep may last longer than asked, and the file grows
        // during that extra time too.
        const double looked =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - firstLook).count();
        ASSERT_TRUE(session->stop().has_value()) << c.name;
        // The writer gathers 100 ms before it writes.
        EXPECT_GT(double(grown) / 4 / 48000, looked - 0.25)
            << c.name << ": the file grew by " << grown << " bytes";
        const WavFile wav = readWav(output);
        const auto runs = zeroRuns(slice(wav.left, 48000, 0, wav.left.size() / 48000.0 - 0.1));
        EXPECT_TRUE(runs.empty()) << c.name << ": " << describeRuns(runs);
    }
}

TEST_F(Session, CallbackFaultsAreRecordedWithTheirTexts) {
    struct Case {
        SystemBufferFault fault;
        std::optional<std::uint32_t> bytesPerFrame;
        std::string text;
    };
    // The last row combines zero bytes with zero bytes per frame and expects the text about the
    // frame size, so that check comes before the one for zero frames.
    const Case cases[] = {
        {SystemBufferFault::zeroBytes, {}, "The system tap callback reported zero frames."},
        {SystemBufferFault::extraBuffer,
         {},
         "Unexpected AudioBufferList layout from the system tap."},
        {SystemBufferFault::oversized,
         {},
         "Owned system buffer was smaller than the callback payload."},
        {SystemBufferFault::zeroBytes, 0U, "The aggregate device reported zero bytes per frame."},
    };
    for (const Case& c : cases) {
        SyntheticConfig config;
        config.system = SyntheticSource{.sampleType = CommonFormat::int16,
                                        .sampleRate = 44100,
                                        .interleaved = true,
                                        .framesPerBuffer = 441};
        // The very first callback is faulty, so the error is recorded before any system audio has
        // been accepted.
        config.systemFaults = {{0, c.fault}};
        config.systemBytesPerFrame = c.bytesPerFrame;
        auto session = make(config);
        ASSERT_TRUE(session->start().has_value());
        // Waits for one callback beyond the faulty one, so the session has also met a buffer after
        // the fault.
        awaitSystemCallbacks(2);
        const auto stopped = session->stop();
        ASSERT_TRUE(stopped.has_value()) << c.text;
        EXPECT_EQ(stopped->error, "Audio format error: " + c.text);
        // A fault in a callback does not discard the recording: the file remains, with the size
        // that the result gives.
        EXPECT_EQ(std::filesystem::file_size(output), stopped->sizeBytes) << "the file stays";
    }
}

}  // namespace
