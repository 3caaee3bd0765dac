// The synthetic build of nuvelta-helper-audio driven as the main program drives it: a real child
// with piped standard streams.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "capture_test_support.h"
#include "other_user.h"
#include "scoped_umask.h"
#include "shifted_wall_clock.h"
#include "traced_command.h"

namespace {

using namespace std::chrono_literals;

// The first group is the message behind the prefix and the UTC time, which differs from run to run
// and so can't be compared.
const std::regex kTraceLine(R"(^\[NuveltaHelperAudio\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*)$)");

// Lines without the prefix and time are dropped, such as the bare error text that a failed run
// prints last on stderr.
std::vector<std::string> traceMessages(const std::vector<std::string>& lines) {
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, kTraceLine)) messages.push_back(match[1]);
    }
    return messages;
}

// Mixing goes by position, so a source that comes late shifts its later samples: a tone's level
// is measured in 100 ms windows between `from` and `to` seconds (by default all but the first
// tenth) and the median window taken.
double medianLevel(const std::vector<std::int16_t>& channel, double hz, double from = 0.1,
                   double to = 1e9) {
    std::vector<double> levels;
    // The default `to` lies far beyond any recording, so the length of the channel decides.
    const auto end = std::min(channel.size(), static_cast<std::size_t>(to * 48000));
    // A window counts if it fits completely before the end: from 0.1 to 0.4 s the starts are 4800,
    // 9600 and 14400, which makes three windows.
    for (auto at = static_cast<std::size_t>(from * 48000); at + 4800 <= end; at += 4800)
        levels.push_back(toneLevel({channel.begin() + at, channel.begin() + at + 4800}, 48000, hz));
    // A recording too short for one window gives level 0, so a check for a tone fails instead of
    // reading past the end.
    if (levels.empty()) return 0.0;
    // The median shrugs off the few windows in which a late buffer breaks the tone, where a mean
    // would be pulled down. For an even number of windows the upper of the middle two is taken.
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// The exact messages of a good run, in order. Tests compare the full list, and a refused start
// frame is checked against its first two entries, so a step added or moved in the program has to
// be changed here too.
const std::vector<std::string> kSuccessfulTrace = {
    "Received start request frame from the helper.",
    "Decoded start request for title: Weekly sync",
    "Creating the audio tap session.",
    "Starting the audio tap session.",
    "Ensuring system-audio capture access.",
    "System-audio capture access check completed.",
    "Ensuring microphone access.",
    "Microphone access granted.",
    "Configuring microphone capture.",
    "Reading the microphone input node format.",
    "Creating the microphone converter.",
    "Installing the microphone tap.",
    "Starting the microphone engine.",
    "Microphone engine started.",
    "Microphone capture configured.",
    "Configuring the Core Audio tap and aggregate device.",
    "Calling AudioHardwareCreateProcessTap.",
    "AudioHardwareCreateProcessTap succeeded.",
    "Calling AudioHardwareCreateAggregateDevice.",
    "AudioHardwareCreateAggregateDevice succeeded.",
    "Reading the tap UID.",
    "Setting the aggregate-device tap list.",
    "Reading the aggregate-device stream format.",
    "Calling AudioDeviceCreateIOProcIDWithBlock.",
    "AudioDeviceCreateIOProcIDWithBlock succeeded.",
    "Calling AudioDeviceStart.",
    "AudioDeviceStart succeeded.",
    "Core Audio tap and aggregate device configured.",
    "Starting the mixer timer.",
    "Mixer timer started.",
    "Audio tap session reached ready state.",
    "Stop signal received. Finalizing capture.",
};

// Each test gets its own temporary directory, which holds the log and the recording, so runs of
// different tests can't see each other's files. Most tests call run() and hand its outcome to
// expectFailure() or expectKeptFile(); those that must act in the middle of a recording drive a
// CaptureChild themselves.
class CaptureProgram : public ::testing::Test {
  protected:
    std::filesystem::path log() const { return dir / "nuvelta-helper-audio.log"; }

    // One run: `first` written at once; after the ready frame (if any), a pause, then `second`.
    CaptureChild::Outcome run(const std::string& first, const std::optional<std::string>& second,
                              const std::map<std::string, std::string>& environment = {},
                              std::chrono::milliseconds recording = 150ms) {
        CaptureChild child(dir.path(), environment);
        child.write(first);
        // Without a second text the child is not waited for here, and finish() follows at once.
        // That suits runs refused before the ready frame and input that already holds the stop.
        if (second) {
            const auto ready = child.readLine();
            // A run that fails to start closes its output without a ready frame; nothing more is
            // written to it then, and the caller judges the outcome.
            if (ready) {
                EXPECT_EQ(*ready, "{\"status\":\"ready\"}");
                std::this_thread::sleep_for(recording);
                child.write(*second);
            }
        }
        return child.finish();
    }

    // The text is expected bare as the last line on stderr, and in the log as a trace line with
    // "Error: " before it. It returns void because the ASSERT macros need that; a failed one
    // leaves this helper but not the calling test.
    void expectFailure(const CaptureChild::Outcome& outcome, const std::string& text) {
        EXPECT_EQ(outcome.exitCode, 1);
        const auto lines = outcome.stderrLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), text);
        EXPECT_EQ(outcome.stderrText.find("Error: "), std::string::npos);
        const auto logged = readLines(log());
        ASSERT_FALSE(logged.empty());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(logged.back(), match, kTraceLine)) << logged.back();
        EXPECT_EQ(match[1], "Error: " + text);
    }

    // A failure after the ready frame: the stop result names it and the file holds what was
    // written, with its final sizes.
    WavFile expectKeptFile(const CaptureChild::Outcome& outcome, const std::string& text) {
        EXPECT_EQ(outcome.stdoutLines.size(), 2U);
        EXPECT_EQ(outcome.stdoutLines.at(0), "{\"status\":\"ready\"}");
        // A missing second line makes at() throw, which ends the test as failed.
        const auto result = nlohmann::json::parse(outcome.stdoutLines.at(1));
        // A result without an error key yields an empty string here and so fails the comparison.
        EXPECT_EQ(result.value("error", ""), text);
        const WavFile wav = readWav(output);
        EXPECT_TRUE(wav.wellFormed);
        // 44 is the length of the header in bytes, so the sizes in it must account for the file to
        // its last byte.
        EXPECT_EQ(wav.dataSize + 44U, wav.fileSize);
        EXPECT_EQ(result.at("sizeBytes").get<std::uint64_t>(), wav.fileSize);
        // The recorded time may exceed the audio but not fall below it: 14400 frames need a
        // duration of at least 0.3 s.
        EXPECT_GE(result.at("durationSeconds").get<double>(), wav.left.size() / 48000.0);
        return wav;
    }

    // Declared before `output`, whose initial value is built from it.
    TempDir dir;
    // The folder "recordings" does not exist at first, so a successful run also shows that the
    // program creates it.
    std::filesystem::path output = dir / "recordings" / "r1.wav";
};

TEST_F(CaptureProgram, ARecordingAnswersTwoLinesAndTracesEveryStep) {
    // Blank lines and a CRLF line end around the start frame are fine.
    std::string start = startFrame(output.string());
    // Puts the carriage return just before the final line feed of the frame.
    start.insert(start.size() - 1, "\r");
    const auto outcome = run("\n \r\n" + start, "stop\n", {}, 300ms);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    ASSERT_EQ(outcome.stdoutLines.size(), 2U);
    EXPECT_EQ(outcome.stdoutLines[0], "{\"status\":\"ready\"}");
    const auto result = nlohmann::json::parse(outcome.stdoutLines[1]);
    // Exactly two keys, so a good recording carries no error key, not even an empty one.
    EXPECT_EQ(result.size(), 2U);
    EXPECT_EQ(result.at("sizeBytes").get<std::uint64_t>(), std::filesystem::file_size(output));
    const WavFile wav = readWav(output);
    EXPECT_EQ(wav.dataSize + 44U, result.at("sizeBytes").get<std::uint64_t>());
    // The pause was 300 ms; the bound is lower to leave some slack.
    EXPECT_GE(result.at("durationSeconds").get<double>(), 0.25);

    EXPECT_EQ(traceMessages(outcome.stderrLines()), kSuccessfulTrace);
    EXPECT_EQ(outcome.stderrLines(), readLines(log())) << "every trace line also goes to the log";
}

TEST_F(CaptureProgram, AcceptsEveryStopFormAndTheEndOfInput) {
    for (const std::optional<std::string>& stop : {
             // The stop word may be in any case with blanks around it. In the JSON form the case
             // is free as well, and a further key such as "reason" does no harm.
             std::optional<std::string>("STOP\r\n"), std::optional<std::string>("  sToP  \n"),
             std::optional<std::string>("{\"command\":\"Stop\",\"reason\":\"user\"}\n"),
             std::optional<std::string>("\n\n \nstop"),  // blank lines first, no final LF
             std::optional<std::string>(""),             // the end of input alone
         }) {
        // All turns record to the same path, so from the second on a file is already there and the
        // start is still accepted.
        const auto outcome = run(startFrame(output.string()), stop, {}, 50ms);
        EXPECT_EQ(outcome.exitCode, 0) << *stop << outcome.stderrText;
        EXPECT_EQ(outcome.stdoutLines.size(), 2U) << *stop;
        EXPECT_TRUE(std::filesystem::exists(output)) << *stop;
    }
}

TEST_F(CaptureProgram, AStopWrittenWithTheStartFrameWaitsForTheReadyFrame) {
    // Both lines are in the pipe before the program has started recording. It must keep the second
    // one while it sets up, then answer with both frames in the usual order.
    const auto outcome = run(startFrame(output.string()) + "stop\n", std::nullopt);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    ASSERT_EQ(outcome.stdoutLines.size(), 2U);
    EXPECT_EQ(outcome.stdoutLines[0], "{\"status\":\"ready\"}");
    EXPECT_TRUE(nlohmann::json::parse(outcome.stdoutLines[1]).contains("durationSeconds"));
}

TEST_F(CaptureProgram, ASecondLineThatIsNoStopEndsTheRecordingAndKeepsTheFile) {
    // Blanks inside the JSON value are not trimmed as they are around the plain word, so " stop"
    // is refused; an object without a command is refused too.
    for (const std::string second : {"pause\n", "{\"command\":\" stop\"}\n", "{}\n"}) {
        const auto outcome = run(startFrame(output.string()), second);
        // The exit code is 1 although the file is complete: the caller learns of the bad line and
        // still has the audio.
        expectFailure(outcome, "Stop signal payload was not understood.");
        expectKeptFile(outcome, "Stop signal payload was not understood.");
    }
}

TEST_F(CaptureProgram, AHelperThatWentAwayStillGetsAFinishedFile) {
    // The helper dies mid-recording: its ends of all three pipes close. The program must not die
    // of the writes to an output nobody reads; the end of input stops it like a stop line.
    CaptureChild child(dir.path());
    child.write(startFrame(output.string()));
    ASSERT_EQ(child.readLine(), "{\"status\":\"ready\"}");
    std::this_thread::sleep_for(300ms);
    // Closes the reading ends first, so whatever the program writes from here on meets a broken
    // pipe; finish() then ends its input.
    child.dropReaders();
    const auto outcome = child.finish();
    // A stop result that can't be delivered does not turn a finished recording into a failure.
    EXPECT_EQ(outcome.exitCode, 0);
    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_GT(wav.dataSize, 0U);
    EXPECT_EQ(wav.dataSize + 44U, wav.fileSize) << "the header holds the final sizes";
    // The RIFF size leaves out the first 8 bytes of the file, so it is the data size plus 44 - 8 =
    // 36.
    EXPECT_EQ(wav.riffSize, wav.dataSize + 36U);
    const auto logged = readLines(log());
    ASSERT_FALSE(logged.empty());
    // The stop message being last means that no error was logged after it.
    EXPECT_NE(logged.back().find("Stop signal received. Finalizing capture."), std::string::npos);
}

/// Whether another process holds the lock of the file at `path`: tried from a descriptor of
/// this process, which never waits.
bool lockedByAnother(const std::filesystem::path& path) {
    // A lock made with flock belongs to the opened file, so this fresh descriptor competes with
    // the program's own. A file that can't be opened counts as not locked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Other errors than EWOULDBLOCK say nothing about a holder and give false. If the lock is
    // obtained here, closing the descriptor gives it back at once.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TEST_F(CaptureProgram, HoldsTheLockOfItsFileForAsLongAsItWritesIt) {
    // Stopped, or killed: the kernel lets go of a lock whose holder is gone.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        CaptureChild child(dir.path());
        child.write(startFrame(output.string()));
        ASSERT_EQ(child.readLine(), "{\"status\":\"ready\"}");
        EXPECT_TRUE(lockedByAnother(output)) << "while it records";
        const auto grown = std::filesystem::file_size(output);
        // The limit keeps a program that writes nothing from hanging the test; the assertion after
        // the loop tells growth from a timeout.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::filesystem::file_size(output) <= grown &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(std::filesystem::file_size(output), grown);
        // Asked again after growth, because a lock taken at creation could have been lost by the
        // time samples are written.
        EXPECT_TRUE(lockedByAnother(output)) << "while it writes";
        if (killed) {
            ::kill(child.pid(), SIGKILL);
        } else {
            child.write("stop\n");
        }
        (void)child.finish();
        // finish() has waited for the process to end, so in both turns no holder can be left.
        EXPECT_FALSE(lockedByAnother(output)) << "once it is gone";
    }
}

TEST_F(CaptureProgram, AReadyFrameNobodyReadsEndsTheRecordingAndKeepsTheFile) {
    // The helper's reading ends are gone before the ready frame: the recording is stopped at
    // once (the input stays open), and what it holds is finished, for a helper to find later.
    CaptureChild child(dir.path());
    // Done before the start frame is sent, so that the ready frame is certain to find no reader.
    child.dropReaders();
    child.write(startFrame(output.string()));
    siginfo_t exited{};
    // Polls for at most 200 times 50 ms, 10 s in all. With WNOHANG, si_pid stays 0 while the child
    // runs, and WNOWAIT leaves an exited child to be collected by finish().
    for (int i = 0; i < 200 && exited.si_pid == 0; ++i) {
        std::this_thread::sleep_for(50ms);
        ::waitid(P_PID, static_cast<id_t>(child.pid()), &exited, WEXITED | WNOHANG | WNOWAIT);
    }
    // Checked before finish(), which ends the input: that alone would stop the recording and hide
    // a program that went on for nobody.
    ASSERT_NE(exited.si_pid, 0) << "still recording for nobody";
    const auto outcome = child.finish();
    EXPECT_EQ(outcome.exitCode, 1);
    // The log is the place to look, since nobody reads stderr in this test.
    const auto logged = readLines(log());
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("Error: The helper audio sidecar could not write stdout: EPIPE"),
              std::string::npos)
        << logged.back();
    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.dataSize + 44U, wav.fileSize) << "the header holds the final sizes";
}

TEST_F(CaptureProgram, TheDurationFollowsTheMonotonicClockWhenTheWallClockIsSetForward) {
    const ShiftedWallClock wallClock(dir.path());
    // The child gets the environment that makes it see the shifted clock; the test itself keeps
    // the real one.
    CaptureChild child(dir.path(), wallClock.environment());
    child.write(startFrame(output.string()));
    ASSERT_EQ(child.readLine(), "{\"status\":\"ready\"}");
    std::this_thread::sleep_for(1s);
    // The clock jumps between two pauses, so the recording has a start before the jump and an end
    // after it.
    wallClock.set("+1h");
    std::this_thread::sleep_for(2s);
    child.write("stop\n");
    const auto outcome = child.finish();
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    ASSERT_EQ(outcome.stdoutLines.size(), 2U);
    const double duration =
        nlohmann::json::parse(outcome.stdoutLines[1]).at("durationSeconds").get<double>();
    // The pauses of 1 s and 2 s are the least that must have passed. A duration taken from the
    // wall clock would be about 3603 s.
    EXPECT_GE(duration, 3.0);
    EXPECT_LT(duration, 60.0) << "not the hour the wall clock moved";

    // The trace kept the wall clock: its stop line is an hour ahead.
    std::smatch match;
    const std::string last = outcome.stderrLines().back();
    ASSERT_TRUE(std::regex_match(last, match, kTraceLine)) << last;
    std::tm stamp{};
    // The format ends at the Z, so the message behind it is left unread. The regex above has
    // already made sure that the line has this shape.
    ASSERT_TRUE(strptime(last.c_str(), "[NuveltaHelperAudio] %Y-%m-%dT%H:%M:%SZ", &stamp));
    // timegm takes the stamp as UTC, as it was written. The hour is 3600 s, and 100 s are left for
    // the time between the trace line and this check.
    EXPECT_GT(timegm(&stamp) - std::time(nullptr), 3500) << last;
}

TEST_F(CaptureProgram, AKilledRecordingLeavesAPlayableFileOfWhatWasWritten) {
    CaptureChild child(dir.path());
    child.write(startFrame(output.string()));
    ASSERT_EQ(child.readLine(), "{\"status\":\"ready\"}");
    std::this_thread::sleep_for(1700ms);
    ::kill(child.pid(), SIGKILL);
    const auto outcome = child.finish();
    // finish() reports death by a signal as 128 plus its number, here 137.
    EXPECT_EQ(outcome.exitCode, 128 + SIGKILL);
    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    // SIGKILL gives the program no chance to finish the file, so sizes that agree must have been
    // written while it recorded.
    EXPECT_EQ(wav.riffSize, wav.dataSize + 36U);
    // A stereo frame of two 16-bit samples takes 4 bytes, so the header must not cut one in half.
    EXPECT_EQ(wav.dataSize % 4, 0U);
    ASSERT_GE(wav.fileSize, wav.dataSize + 44U);
    // The header lags the samples on disk by less than a second of audio.
    EXPECT_LT(wav.fileSize - 44U - wav.dataSize, 192000U);
    // One second is 48000 frames of 4 bytes, 192000 bytes. After 1.7 s the header must own up to
    // more than that, which rules out one written at the start and left alone.
    EXPECT_GT(wav.dataSize, 192000U);
}

// The system calls of a run traced by strace, one per line: "<pid> <call>(<fd><<path>>, ...".
struct TracedCall {
    std::string name;
    int fd = -1;
    std::string path;  // what the descriptor names: a file, a folder, "pipe:[...]"
};

std::vector<TracedCall> tracedCalls(const std::filesystem::path& trace) {
    // A line such as `12 write(1<pipe:[7]>, ...` yields write, 1 and pipe:[7]. Lines of another
    // shape are skipped, for instance calls whose first argument is no descriptor.
    static const std::regex call(R"(^\d+ +(\w+)\((\d+)<([^>]*)>)");
    std::vector<TracedCall> calls;
    for (const std::string& line : readLines(trace)) {
        std::smatch match;
        if (std::regex_search(line, match, call))
            calls.push_back({match[1], std::stoi(match[2]), match[3]});
    }
    return calls;
}

std::vector<std::string> strace(const std::vector<std::string>& options,
                                const std::filesystem::path& trace) {
    // The option -y prints the path behind each descriptor, which the parser needs. Signal lines
    // are switched off, and the trace goes to its own file so that it can't mix with the stderr
    // the tests compare.
    std::vector<std::string> traced = {"-y", "-e", "signal=none", "-o", trace.string()};
    traced.insert(traced.end(), options.begin(), options.end());
    return strace_command(traced);
}

TEST_F(CaptureProgram, TheFileAndItsFolderEntryAreOnDiskBeforeTheStopResult) {
    const auto trace = dir / "trace";
    CaptureChild child(dir.path(), {}, strace({"-e", "trace=fsync,fdatasync,write"}, trace));
    child.write(startFrame(output.string()));
    ASSERT_EQ(child.readLine(), "{\"status\":\"ready\"}");
    std::this_thread::sleep_for(300ms);
    child.write("stop\n");
    const auto outcome = child.finish();
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    ASSERT_EQ(outcome.stdoutLines.size(), 2U);

    const auto calls = tracedCalls(trace);
    // Index of the first match, or the number of calls if there is none. A missing call thus
    // counts as too late in the "before" checks.
    const auto at = [&](auto&& wanted) {
        return std::find_if(calls.begin(), calls.end(), wanted) - calls.begin();
    };
    // Index of the last match, or -1 if there is none. With five calls and a match at index 3, the
    // reverse search stops one step in, and 4 - 1 gives 3.
    const auto last = [&](auto&& wanted) {
        return calls.rend() - std::find_if(calls.rbegin(), calls.rend(), wanted) - 1;
    };
    const auto stopResult =
        last([](const TracedCall& c) { return c.name == "write" && c.fd == 1; });
    const auto ready = at([](const TracedCall& c) { return c.name == "write" && c.fd == 1; });
    const auto folderSynced = at([&](const TracedCall& c) {
        return c.name == "fsync" && c.path == output.parent_path().string();
    });
    const auto fileSynced = last([&](const TracedCall& c) {
        return (c.name == "fdatasync" || c.name == "fsync") && c.path == output.string();
    });
    const auto lastWrite =
        last([&](const TracedCall& c) { return c.name == "write" && c.path == output.string(); });
    const auto size = static_cast<std::ptrdiff_t>(calls.size());
    ASSERT_LT(stopResult, size) << readFile(trace);
    // The first and the last write to descriptor 1 must differ; with a single frame both indices
    // would be the same.
    EXPECT_LT(ready, stopResult) << "two frames written";
    // Syncing a file does not by itself put its name on disk. With the folder synced first, a
    // crash during the recording can't lose the entry of a file already announced as ready.
    EXPECT_LT(folderSynced, ready) << "the new file's folder entry, before the recording starts";
    ASSERT_GE(fileSynced, 0) << "the file is synced";
    EXPECT_LT(fileSynced, stopResult);
    // The last write to the file has to be followed by a sync, or a power cut after the stop
    // result could still take back what the caller was told is stored.
    EXPECT_GT(fileSynced, lastWrite) << "after the final header";
    EXPECT_EQ(readWav(output).dataSize + 44U, std::filesystem::file_size(output));
}

TEST_F(CaptureProgram, AFileThatCouldNotBeSyncedIsKeptAndTheStopSaysSo) {
    struct Case {
        std::string call;
        std::string text;
    };
    // The expected texts show which call serves what: fdatasync for the file and fsync for its
    // folder.
    const Case cases[] = {
        {"fdatasync", "Could not flush \"" + output.string() + "\" to disk: Input/output error"},
        {"fsync", "Could not flush the folder \"" + output.parent_path().string() +
                      "\" to disk: Input/output error"},
    };
    for (const Case& c : cases) {
        CaptureChild child(
            dir.path(), {},
            strace({"-e", "trace=" + c.call, "-e", "inject=" + c.call + ":error=EIO"},
                   dir / "trace"));
        child.write(startFrame(output.string()));
        // The folder is synced before the ready frame, yet its failure does not prevent the start;
        // it is kept and reported at the stop.
        ASSERT_EQ(child.readLine(), "{\"status\":\"ready\"}") << c.call;
        std::this_thread::sleep_for(300ms);
        child.write("stop\n");
        const auto outcome = child.finish();
        expectFailure(outcome, c.text);
        const WavFile wav = expectKeptFile(outcome, c.text);
        EXPECT_GT(wav.dataSize, 0U) << c.call;
    }
}

TEST_F(CaptureProgram, WithoutAnyInputItReportsTheMissingStartRequestAlone) {
    const auto outcome = run("", std::nullopt);
    expectFailure(outcome, "No start request was received on stdin.");
    // Compared as a whole, so not a single trace line may appear before the error when no start
    // frame came.
    EXPECT_EQ(outcome.stderrText, "No start request was received on stdin.\n");
    EXPECT_TRUE(outcome.stdoutLines.empty());
}

TEST_F(CaptureProgram, RefusesBadStartFramesBeforeCreatingAnything) {
    // The mode must match exactly: "Mixed" is refused although the stop word may be in any case,
    // and so is "mixed " with a trailing blank below.
    const auto mixedCase = run(startFrame(output.string(), "Weekly sync", "Mixed"), std::nullopt);
    expectFailure(mixedCase, "Mixed mode is required for Nuvelta helper capture. Received: Mixed");
    // The first two messages show that the frame was received and decoded, and that the refusal
    // came before a session was created.
    EXPECT_EQ(traceMessages(mixedCase.stderrLines()),
              (std::vector<std::string>(kSuccessfulTrace.begin(), kSuccessfulTrace.begin() + 2)));
    const auto blankInside =
        run(startFrame(output.string(), "Weekly sync", "mixed "), std::nullopt);
    expectFailure(blankInside,
                  "Mixed mode is required for Nuvelta helper capture. Received: mixed ");

    const auto noTitle =
        run("{\"mode\":\"mixed\",\"outputPath\":\"" + output.string() + "\"}\n", std::nullopt);
    EXPECT_EQ(noTitle.exitCode, 1);
    // Only the name of the missing key is pinned, not the rest of the wording.
    EXPECT_NE(noTitle.stderrLines().back().find("title"), std::string::npos);
    for (const auto& outcome : {mixedCase, blankInside, noTitle})
        EXPECT_TRUE(outcome.stdoutLines.empty());
    EXPECT_FALSE(std::filesystem::exists(output));
    // The folder is checked as well, because creating it would already be a trace of the refused
    // request.
    EXPECT_FALSE(std::filesystem::exists(output.parent_path()));
}

TEST_F(CaptureProgram, APlatformFailureAtStartCleansUpAndReportsItsStatus) {
    const auto events = dir / "events";
    // The synthetic platform fails this one call with the given status and lists the calls it
    // receives in the events file.
    const auto outcome = run(startFrame(output.string()), "stop\n",
                             {{"NUVELTA_SYNTHETIC_FAIL", "createAggregateDevice:560947818"},
                              {"NUVELTA_SYNTHETIC_EVENTS", events.string()}});
    expectFailure(outcome,
                  "Core Audio error while trying to create the aggregate device: 560947818 (!obj)");
    EXPECT_TRUE(outcome.stdoutLines.empty());
    EXPECT_FALSE(std::filesystem::exists(output));
    const auto calls = readLines(events);
    // Needed before the subtractions below, which would wrap around for a shorter list.
    ASSERT_GE(calls.size(), 3U);
    // What had been set up is undone before the exit: the microphone tap, its engine, then the
    // process tap. There is no call for the aggregate device last, since its creation failed.
    EXPECT_EQ(calls[calls.size() - 3], "removeTap bus=0");
    EXPECT_EQ(calls[calls.size() - 2], "stopEngine");
    EXPECT_EQ(calls.back(), "destroyProcessTap 100");
}

TEST_F(CaptureProgram, AnAudioFailureWhileRecordingIsReportedWithTheMicrophonesRecording) {
    const std::string text = "Audio format error: The system tap callback reported zero frames.";
    const auto outcome = run(startFrame(output.string()), "stop\n",
                             {{"NUVELTA_SYNTHETIC_SYSTEM_FAULTS", "0:zero-bytes"}}, 500ms);
    expectFailure(outcome, text);
    const WavFile wav = expectKeptFile(outcome, text);
    // The microphone's 1000 Hz tone is there at full level and the system's 440 Hz tone is
    // missing. The range ends at 0.4 s, inside the 500 ms recorded.
    EXPECT_NEAR(medianLevel(wav.left, 1000, 0.1, 0.4), 0.25, 0.03);
    EXPECT_LT(medianLevel(wav.left, 440, 0.1, 0.4), 0.01);
}

TEST_F(CaptureProgram, ASourceWhoseCaptureEndsIsReportedAndTheOtherGoesOn) {
    // One source's capture ends by itself after about half a second (the sound server took
    // it); the other keeps recording, and the file goes on with it.
    struct Case {
        const char* variable;
        const char* index;
        const char* source;
        double lostHz;
        double goingOnHz;
    };
    const Case cases[] = {
        {"NUVELTA_SYNTHETIC_SYSTEM_LOST", "50", "System audio", 440, 1000},
        {"NUVELTA_SYNTHETIC_MICROPHONE_LOST", "24", "Microphone", 1000, 440},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.source) +
                                 " capture stopped while recording: the sound server went away "
                                 "(Connection terminated)";
        const auto outcome =
            run(startFrame(output.string()), "stop\n", {{c.variable, c.index}}, 1500ms);
        expectFailure(outcome, text);
        const WavFile wav = expectKeptFile(outcome, text);
        // 48000 * 14 / 10 is 67200 frames, 1.4 s: the file must go on well past the loss.
        // Multiplying first keeps the integer division exact.
        EXPECT_GE(wav.left.size(), 48000U * 14 / 10) << c.source;
        for (const auto* channel : {&wav.left, &wav.right}) {
            // Both tones are measured away from the loss at about 0.5 s: up to 0.4 s the source is
            // still there, and from 0.8 s on what it had delivered has run out.
            EXPECT_NEAR(medianLevel(*channel, c.lostHz, 0.1, 0.4), 0.25, 0.03) << c.source;
            EXPECT_LT(medianLevel(*channel, c.lostHz, 0.8, 1.3), 0.01) << c.source;
            EXPECT_NEAR(medianLevel(*channel, c.goingOnHz, 0.8, 1.3), 0.25, 0.03) << c.source;
        }
    }
}

TEST_F(CaptureProgram, AFullDiskEndsTheFileAtItsLastWholeWrite) {
    const auto disk = dir / "disk";
    // mountSmallDisk returns the reason if the mount is not allowed, which skips the test rather
    // than failing it.
    if (const auto refused = mountSmallDisk(disk, 64 * 1024))
        GTEST_SKIP() << "no private file system to fill: " << *refused;
    // Moves the recording to the small disk, while the log stays in the test's directory and can
    // still take the error.
    output = disk / "r1.wav";
    // At 192000 bytes a second the 65536 bytes are full after about a third of a second, so the
    // pause of 1 s leaves ample time.
    const auto outcome = run(startFrame(output.string()), "stop\n", {}, 1000ms);
    const std::string text =
        "Could not write to \"" + output.string() + "\": No space left on device";
    expectFailure(outcome, text);
    const WavFile wav = expectKeptFile(outcome, text);
    // At least half of the disk must hold audio, so a program that gave up early or dropped its
    // samples fails. expectKeptFile() has already checked that the header could still be given the
    // final sizes.
    EXPECT_GT(wav.dataSize, 32U * 1024U);
    ::umount2(disk.c_str(), MNT_DETACH);
}

TEST_F(CaptureProgram, RunsShareOneLogAndAnUnwritableLogChangesNothingElse) {
    const auto first = run(startFrame(output.string(), "First"), "stop\n", {}, 20ms);
    const auto second = run(startFrame(output.string(), "Second"), "stop\n", {}, 20ms);
    ASSERT_EQ(first.exitCode, 0);
    ASSERT_EQ(second.exitCode, 0);
    // The log must hold the lines of the first run and then those of the second: a run appends and
    // does not start the file anew.
    std::vector<std::string> both = first.stderrLines();
    const auto more = second.stderrLines();
    both.insert(both.end(), more.begin(), more.end());
    EXPECT_EQ(readLines(log()), both);

    // A regular file stands where the path of TMPDIR needs a folder, so no log can be created
    // below it, not even by root.
    std::ofstream(dir / "file") << "x";
    const auto unwritable = run(startFrame(output.string()), "stop\n",
                                {{"TMPDIR", (dir / "file" / "tmp").string()}}, 20ms);
    EXPECT_EQ(unwritable.exitCode, 0);
    EXPECT_EQ(traceMessages(unwritable.stderrLines()), kSuccessfulTrace);
}

TEST_F(CaptureProgram, ALogPlantedByAnotherUserIsNeitherFollowedNorWritten) {
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    // With this mask a file created with mode 0666 would get 0644. The 0600 expected at the end
    // must then come from the program and not from a strict mask of the test's environment.
    const ScopedUmask umask(022);
    const auto shared = make_shared_directory(dir.path(), "shared");
    const auto log = shared / "nuvelta-helper-audio.log";
    const auto profile = dir / "profile";  // a file of the owner's
    std::ofstream(profile) << "mine\n";
    // Each row plants something under the log's name and says which file must be untouched
    // afterwards. The pipe has none, since it holds no content to compare and opening it to read
    // could block.
    struct Case {
        std::string name;
        std::function<int()> plant;  // run as the other user
        std::filesystem::path unchanged;
        std::string content;
    };
    const Case cases[] = {
        {"a link to a file of the owner's", [&] { return ::symlink(profile.c_str(), log.c_str()); },
         profile, "mine\n"},
        {"a file of theirs that everyone may write",
         [&] {
             std::ofstream(log) << "theirs\n";
             // chmod is not subject to the umask, so the file really is writable for everyone and
             // the program would be able to write to it.
             return ::chmod(log.c_str(), 0666);
         },
         log, "theirs\n"},
        // Opened for writing it would wait for a reader.
        {"a pipe of theirs", [&] { return ::mkfifo(log.c_str(), 0666); }, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous turn left; if nothing is there, remove() just returns false.
        std::filesystem::remove(log);
        // The plant functions return the result of their last system call, so 0 means that the
        // trap is in place.
        ASSERT_EQ(run_as_other_user(c.plant), 0);
        const auto outcome =
            run(startFrame(output.string()), "stop\n", {{"TMPDIR", shared.string()}}, 20ms);
        EXPECT_EQ(outcome.exitCode, 0);
        // The recording works and the trace on stderr is complete; the log alone is given up.
        EXPECT_EQ(traceMessages(outcome.stderrLines()), kSuccessfulTrace);
        if (!c.unchanged.empty()) {
            EXPECT_EQ(readFile(c.unchanged), c.content);
        }
    }

    // Where nothing was planted, the log is made for the owner alone.
    std::filesystem::remove(log);
    const auto outcome =
        run(startFrame(output.string()), "stop\n", {{"TMPDIR", shared.string()}}, 20ms);
    // The same directory gets a full log once the name is free, so it was the planted file that
    // was refused and not the shared directory.
    EXPECT_EQ(readLines(log), outcome.stderrLines());
    EXPECT_EQ(permission_bits(log), "0600");
    EXPECT_FALSE(other_user_can_read(log));
}

TEST_F(CaptureProgram, MixesTwoConvertedTonesIntoBothChannels) {
    // 44.1 kHz interleaved stereo int16 system audio at 440 Hz and 16 kHz mono int16 microphone
    // audio at 1000 Hz, both converted to 48 kHz stereo float before mixing.
    const auto outcome = run(startFrame(output.string()), "stop\n",
                             {{"NUVELTA_SYNTHETIC_SYSTEM_FORMAT", "s16i:44100:2"},
                              {"NUVELTA_SYNTHETIC_SYSTEM_FRAMES", "441"},
                              {"NUVELTA_SYNTHETIC_SYSTEM_TONE", "440"},
                              {"NUVELTA_SYNTHETIC_MICROPHONE_FORMAT", "s16n:16000:1"},
                              {"NUVELTA_SYNTHETIC_MICROPHONE_FRAMES", "1024"},
                              {"NUVELTA_SYNTHETIC_MICROPHONE_TONE", "1000"}},
                             1500ms);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.stderrText;
    const auto result = nlohmann::json::parse(outcome.stdoutLines.at(1));
    const double duration = result.at("durationSeconds").get<double>();
    const WavFile wav = readWav(output);
    ASSERT_TRUE(wav.wellFormed);
    // Nearly all of the recorded time is in the file: the sources' last buffers and the
    // resampler's delay stay out, a tenth of a second or so.
    const double written = static_cast<double>(wav.left.size()) / 48000;
    EXPECT_GE(duration, 1.5);
    EXPECT_LE(written, duration);
    // With a duration of 1.6 s at least 1.35 s must be in the file, which is 64800 frames.
    EXPECT_GE(written, duration - 0.25);

    // Both channels must carry both sources, also the microphone, which has just one channel.
    for (const auto* channel : {&wav.left, &wav.right}) {
        EXPECT_NEAR(medianLevel(*channel, 440), 0.25, 0.03);
        EXPECT_NEAR(medianLevel(*channel, 1000), 0.25, 0.03);
        // No source plays 700 or 2000 Hz. Energy there would be noise or distortion from the
        // conversion; 2000 Hz is the first overtone of the microphone's tone.
        EXPECT_LT(medianLevel(*channel, 700), 0.01);
        EXPECT_LT(medianLevel(*channel, 2000), 0.01);
    }
}

}  // namespace
