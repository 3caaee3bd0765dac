#include "recording/audio_sidecar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "fake_capture.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using Error = AudioSidecarError;

namespace {

/// Whether `error` is the case `Failure`.
template <class Failure>
bool is(const AudioSidecarError& error) {
    // get_if gives null when the error holds another case. An instance such as is<Error::Io> is a
    // plain function, so it also fits the function pointer in FailedStartCase.
    return error.get_if<Failure>() != nullptr;
}

// Creates an empty file along with its missing parent folders, so a case can list nested paths in
// any order. A file already there is cut to nothing.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "";
}

// ---- locating --------------------------------------------------------------------------------

struct LocateCase {
    // Also becomes the last part of the test's name, so it has to be unique in the list and made
    // of letters, digits and underscores.
    const char* name;
    std::vector<std::string> files;  // relative to the bundle root
    // Relative to the bundle root like the files, but it need not be among them: a missing
    // override is a case of its own.
    std::optional<std::string> audio_bin;
    // Handed to the search unchanged. None and a blank string are separate inputs that both have
    // to lead to the default triple.
    std::optional<std::string> triple;
    std::optional<std::string> expected;  // relative to the bundle root; none = NotFound
};

// A case prints as its name, so the test lists (and CTest's names) stay readable.
void PrintTo(const LocateCase& c, std::ostream* out) { *out << c.name; }

class LocateSidecar : public testing::TestWithParam<LocateCase> {};

// Lays out the case's files in a fresh bundle and compares the whole path found. Where a case
// creates two candidates, picking the wrong one fails even though that file exists.
TEST_P(LocateSidecar, FindsTheFirstCandidateInOrder) {
    const auto& c = GetParam();
    TempDir dir;
    const fs::path root = dir / "Nuvelta.app";
    touch(root / "MacOS/nuvelta-helper-macos");
    for (const auto& file : c.files) touch(root / file);
    SidecarSearch search{c.audio_bin
                             ? std::optional(root / *c.audio_bin).transform([](const fs::path& p) {
                                   // The search takes the override as text, as an environment
                                   // variable would supply it, so the joined path is turned back
                                   // into a string.
                                   return p.string();
                               })
                             : std::nullopt,
                         c.triple,
                         root / "MacOS/nuvelta-helper-macos",
                         root / "dev-binaries",
                         {}};
    // As an installed program's helpers lie beside its executable's folder.
    search.helpers_dir = "../libexec/nuvelta-helper-macos";
    auto found = locate_sidecar(search);
    if (c.expected) {
        ASSERT_TRUE(found) << found.error().text();
        // Path equality compares the elements as written, without asking the file system. The
        // installed folder is given as "../libexec/...", so its cases pass only when the result
        // has no "MacOS/.." left in it.
        EXPECT_EQ(*found, root / *c.expected);
    } else {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text(), "No encontre el sidecar de audio de macOS.");
    }
}

// The complete file name looked for when no usable triple is given: the plain name, a dash and the
// default triple.
const std::string kTriple = "nuvelta-helper-audio-aarch64-apple-darwin";

// Together the cases pin an order: the override, the triple name beside the executable or in
// Resources, the plain name beside it, the installed helpers folder, the development folder. Each
// ordering case creates both rivals, so swapping two steps fails it. A triple that is blank or not
// UTF-8 gives way to the default, but blanks around a usable one are kept: " x86_64-linux " looks
// for "nuvelta-helper-audio- x86_64-linux ".
INSTANTIATE_TEST_SUITE_P(
    Rules, LocateSidecar,
    testing::Values(LocateCase{"override_wins_over_beside",
                               {"custom/audio", "MacOS/" + kTriple},
                               "custom/audio",
                               std::nullopt,
                               "custom/audio"},
                    LocateCase{"missing_override_is_skipped",
                               {"MacOS/" + kTriple},
                               "custom/none",
                               std::nullopt,
                               "MacOS/" + kTriple},
                    LocateCase{"override_may_be_a_directory",
                               {"custom/dir/x"},
                               "custom/dir",
                               std::nullopt,
                               "custom/dir"},
                    LocateCase{"triple_before_plain_beside",
                               {"MacOS/" + kTriple, "MacOS/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               "MacOS/" + kTriple},
                    LocateCase{"triple_in_resources_before_plain_beside",
                               {"Resources/" + kTriple, "MacOS/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               "Resources/" + kTriple},
                    LocateCase{"plain_name_beside",
                               {"MacOS/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               "MacOS/nuvelta-helper-audio"},
                    LocateCase{"plain_name_in_resources",
                               {"Resources/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               "Resources/nuvelta-helper-audio"},
                    LocateCase{"empty_triple_is_the_default",
                               {"MacOS/" + kTriple},
                               std::nullopt,
                               std::string(""),
                               "MacOS/" + kTriple},
                    LocateCase{"blank_triple_is_the_default",
                               {"MacOS/" + kTriple},
                               std::nullopt,
                               std::string(" \t "),
                               "MacOS/" + kTriple},
                    LocateCase{"invalid_utf8_triple_is_the_default",
                               {"MacOS/" + kTriple},
                               std::nullopt,
                               std::string("x86\xff"),
                               "MacOS/" + kTriple},
                    LocateCase{"triple_used_untrimmed",
                               {"MacOS/nuvelta-helper-audio- x86_64-linux ", "MacOS/" + kTriple},
                               std::nullopt,
                               std::string(" x86_64-linux "),
                               "MacOS/nuvelta-helper-audio- x86_64-linux "},
                    LocateCase{"installed_helpers_folder",
                               {"libexec/nuvelta-helper-macos/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               "libexec/nuvelta-helper-macos/nuvelta-helper-audio"},
                    LocateCase{"beside_before_installed_helpers_folder",
                               {"MacOS/nuvelta-helper-audio",
                                "libexec/nuvelta-helper-macos/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               "MacOS/nuvelta-helper-audio"},
                    LocateCase{"installed_helpers_folder_before_development_folder",
                               {"dev-binaries/" + kTriple,
                                "libexec/nuvelta-helper-macos/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               "libexec/nuvelta-helper-macos/nuvelta-helper-audio"},
                    LocateCase{"development_folder_last",
                               {"dev-binaries/" + kTriple},
                               std::nullopt,
                               std::nullopt,
                               "dev-binaries/" + kTriple},
                    LocateCase{"development_folder_takes_only_the_triple_name",
                               {"dev-binaries/nuvelta-helper-audio"},
                               std::nullopt,
                               std::nullopt,
                               std::nullopt},
                    LocateCase{"nothing_anywhere", {}, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The executable's path is a precondition of the whole lookup, not only of the candidates beside
// it: the override names an existing file here and still does not count.
TEST(LocateSidecarExecutable, UnreadableExecutablePathFindsNothingEvenWithAnOverride) {
    TempDir dir;
    touch(dir / "audio");
    auto found = locate_sidecar({(dir / "audio").string(), std::nullopt, std::nullopt, {}, {}});
    ASSERT_FALSE(found);
    EXPECT_TRUE(is<Error::NotFound>(found.error()));
}

TEST(LocateSidecarExecutable, ExecutableAtTheRootTriesOnlyBesideIt) {
    // "/" has no parent: only "/<name>" is tried, and neither name exists there.
    auto found =
        locate_sidecar({std::nullopt, std::nullopt, fs::path("/nuvelta-helper-macos"), {}, {}});
    EXPECT_FALSE(found);
}

TEST(LocateSidecarExecutable, EnvironmentIsReadFromThisProcess) {
    TempDir dir;
    touch(dir / "audio");
    // Both variables have to be in place before from_environment() runs, and they stay set until
    // the test ends.
    ScopedEnv bin("NUVELTA_HELPER_AUDIO_BIN", (dir / "audio").string());
    ScopedEnv triple("NUVELTA_SIDECAR_TARGET_TRIPLE", "x");
    const auto search = SidecarSearch::from_environment();
    EXPECT_EQ(search.target_triple, "x");
    ASSERT_TRUE(search.current_exe);
    // The path comes from the running process, so this holds only while the test binary keeps this
    // name.
    EXPECT_EQ(search.current_exe->filename(), "audio_sidecar_test");
    // An expected compared with a plain value is equal only when it holds that value, so an error
    // fails here without a separate check.
    EXPECT_EQ(locate_sidecar(search), dir / "audio");
}

// ---- starting and stopping real children -----------------------------------------------------

class SidecarChild : public testing::Test {
  protected:
    // Sets the script first, because the child gets its environment when it is started. The output
    // is rec-1.wav in the test's folder; a test that needs another path sets script_ and calls
    // start_sidecar_program itself.
    std::expected<ActiveSidecar, AudioSidecarError> start(
        const std::string& script, std::chrono::seconds limit = kSidecarReadyTimeout,
        const std::string& title = "Weekly sync") {
        // emplace destroys the previous guard before it makes the new one, so a test may call
        // start() several times, as StopFailures does.
        script_.emplace("NUVELTA_FAKE_CAPTURE", script);
        return start_sidecar_program(fake_capture_program(), dir_ / "rec-1.wav", title, limit);
    }
    /// The single child started by the test.
    pid_t child_pid() {
        const auto pids = fake_capture_pids(dir_.path());
        // Gives -1 when the folder records no child or more than one, so a test with several
        // children must ask the sidecar for its pid. The record outlasts the process, which is
        // what lets a failed start be checked afterwards.
        return pids.size() == 1 ? pids.front() : -1;
    }
    // The result text is set before the child starts and stays set until the stop has returned. A
    // failed start comes back as the error, so the caller needs only one check for both steps.
    std::expected<SidecarStopResult, AudioSidecarError> start_and_stop(const std::string& result) {
        ScopedEnv text("NUVELTA_FAKE_CAPTURE_RESULT", result);
        auto sidecar = start("ready");
        if (!sidecar) return std::unexpected(sidecar.error());
        return stop_sidecar(std::move(*sidecar));
    }

    // Must stay above record_, whose initializer reads this path. Members are destroyed in
    // reverse, so the environment guards go before the folder does.
    TempDir dir_;
    ScopedEnv record_{"NUVELTA_FAKE_CAPTURE_DIR", dir_.path().string()};
    // Empty until start() fills it, since the script is known only inside each test.
    std::optional<ScopedEnv> script_;
};

TEST_F(SidecarChild, StartSendsOneCompactFrameAndStopSendsTheStopLine) {
    auto sidecar = start("ready", kSidecarReadyTimeout, "Line one\nline \"two\"");
    ASSERT_TRUE(sidecar) << sidecar.error().text();
    EXPECT_EQ(sidecar->output_path, dir_ / "rec-1.wav");
    // Copied now because the sidecar is moved into the stop below, while the pid is still needed
    // to read the record and to check that the child has gone.
    const pid_t pid = child_pid();
    // The exact bytes expected: fixed key order, no spaces, one line break at the end. The title's
    // own line break and quotes must arrive escaped, as a raw line break would split the frame
    // over two lines.
    const std::string frame = "{\"mode\":\"mixed\",\"outputPath\":\"" +
                              (dir_ / "rec-1.wav").string() +
                              "\",\"title\":\"Line one\\nline \\\"two\\\"\"}\n";
    EXPECT_EQ(fake_capture_stdin(dir_.path(), pid), frame);

    auto result = stop_sidecar(std::move(*sidecar));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->output_path, (dir_ / "rec-1.wav").string());
    EXPECT_EQ(result->duration_seconds, 3u);
    EXPECT_EQ(result->size_bytes, 44u);
    // The whole input is compared, so anything sent between the frame and the stop line, or after
    // it, would fail here.
    EXPECT_EQ(fake_capture_stdin(dir_.path(), pid), frame + "stop\n");
    // Gone means reaped too: a zombie counts as still there, so a stop that ended the child
    // without waiting for it would fail.
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(SidecarChild, OutputPathThatIsNotUtf8TravelsWithReplacementCharacters) {
    script_.emplace("NUVELTA_FAKE_CAPTURE", "ready");
    // The byte 0xFF never occurs in UTF-8, so the name cannot go into JSON as it is. It is
    // replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
    const fs::path odd = dir_ / "bad\xff.wav";
    auto sidecar = start_sidecar_program(fake_capture_program(), odd, "t", kSidecarReadyTimeout);
    ASSERT_TRUE(sidecar) << sidecar.error().text();
    EXPECT_NE(fake_capture_stdin(dir_.path(), child_pid()).find("bad\xEF\xBF\xBD.wav"),
              std::string::npos);
    auto result = stop_sidecar(std::move(*sidecar));
    ASSERT_TRUE(result);
    // The result carries the replaced name, so it no longer equals the path that was given to the
    // start.
    EXPECT_EQ(result->output_path, (dir_ / "bad\xEF\xBF\xBD.wav").string());
}

// The child writes the title into a trace line on standard error before its ready frame: a title
// far longer than a pipe holds must not block it.
TEST_F(SidecarChild, AOneMegabyteTitleInATraceLineNeverBlocksTheStart) {
    ScopedEnv trace("NUVELTA_FAKE_CAPTURE_TRACE_TITLE", "1");
    // 1 << 20 is 1,048,576 bytes. The parent has to drain standard error while it waits for the
    // ready frame, or the child would hang on a full pipe and the start would run into its limit.
    auto sidecar = start("ready", kSidecarReadyTimeout, std::string(1 << 20, 't'));
    // Cut to 300 characters because the error may quote the trace, which here holds the megabyte
    // title.
    ASSERT_TRUE(sidecar) << sidecar.error().text().substr(0, 300);
    EXPECT_TRUE(stop_sidecar(std::move(*sidecar)));
}

// The same huge trace line, now from a child that is never ready. The error has to name the last
// step, not the long line before it, and its "3s" is the limit passed to start().
TEST_F(SidecarChild, AFailedStartReportsTheLastLinesOfALongTrace) {
    ScopedEnv trace("NUVELTA_FAKE_CAPTURE_TRACE_TITLE", "1");
    // Long enough for the stand-in to decode a megabyte of start frame before its last trace
    // line even in a sanitizer build (some 1.3 s there).
    auto sidecar = start("trace_no_answer", std::chrono::seconds(3), std::string(1 << 20, 't'));
    ASSERT_FALSE(sidecar);
    EXPECT_EQ(sidecar.error().text(),
              "El sidecar de audio no confirmo que la captura estaba lista dentro de 3s. Ultimo "
              "paso: Requesting microphone access. Revisa permisos de microfono y audio del "
              "sistema en macOS.");
}

TEST_F(SidecarChild, AStopResultWithAnErrorIsAFailureThatKeptItsAudio) {
    ScopedEnv samples("NUVELTA_FAKE_CAPTURE_SAMPLES", "48000");
    ScopedEnv errors("NUVELTA_FAKE_CAPTURE_STDERR", "No space left on device");
    auto sidecar = start("stop_keeps_partial");
    ASSERT_TRUE(sidecar) << sidecar.error().text();
    auto stopped = stop_sidecar(std::move(*sidecar));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(),
              "El sidecar de audio termino antes de iniciar: No space left on device");
    // The text alone does not show that audio was kept. Only this case carries the length the
    // child reported, so a caller has to look at the case to learn it.
    const auto* failed = stopped.error().get_if<Error::StopFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reported_duration_seconds, 4u);
}

TEST_F(SidecarChild, AStopWithALimitKillsAChildThatDoesNotExit) {
    auto sidecar = start("ready");
    ASSERT_TRUE(sidecar);
    const pid_t pid = sidecar->child.pid();
    ::kill(pid, SIGSTOP);  // it can no longer act on the stop line
    // The stopped child cannot answer, so this call lasts the full 300 ms before it turns to the
    // kill.
    auto stopped = stop_sidecar_within(std::move(*sidecar), std::chrono::milliseconds(300));
    ASSERT_FALSE(stopped);
    const auto* io = stopped.error().get_if<Error::Io>();
    ASSERT_NE(io, nullptr);
    // Running out of time is reported as an Io error with this code, not as StopFailed, because
    // the child never gave an outcome of its own.
    EXPECT_EQ(io->error, std::errc::timed_out);
    // SIGKILL ends a suspended process, whereas SIGTERM would stay pending until it is continued,
    // so this also pins how the child is killed.
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(SidecarChild, BlankAndIndentedCrlfLinesBeforeTheReadyFrameAreSkipped) {
    auto sidecar = start("ready_after_blanks");
    ASSERT_TRUE(sidecar) << sidecar.error().text();
    EXPECT_TRUE(stop_sidecar(std::move(*sidecar)));
}

struct FailedStartCase {
    const char* script;
    // Points to an instance of is<>, so the table can name the expected error case without a
    // switch in the test.
    bool (*is_case)(const AudioSidecarError&);
    // Compared in full, not as a prefix.
    std::string text;
};

void PrintTo(const FailedStartCase& c, std::ostream* out) { *out << c.script; }

// SidecarChild already derives from testing::Test. WithParamInterface adds only the parameter;
// TestWithParam would bring in a second Test base.
class FailedStart : public SidecarChild, public testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStart, ReportsTheErrorAndLeavesNoChildBehind) {
    const auto& c = GetParam();
    // A child that never answers uses up this whole second, and the limit returns as "1s" in the
    // text of trace_no_answer.
    auto sidecar = start(c.script, std::chrono::seconds(1));
    ASSERT_FALSE(sidecar);
    EXPECT_TRUE(c.is_case(sidecar.error()));
    EXPECT_EQ(sidecar.error().text(), c.text);
    const pid_t pid = child_pid();
    // Without this check a -1 would go on to process_gone(), which would then say nothing about
    // the child that was started.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid)) << "child " << pid << " still running or a zombie";
}

// The expected case depends on what the child left behind. boom has a message and gives
// ExitedBeforeReady, while silent_exit gives ReadyNotConfirmed. The first starting script is
// refused for its status, but the one with trace expects the trace lines instead, joined by a line
// break.
INSTANTIATE_TEST_SUITE_P(
    Children, FailedStart,
    testing::Values(
        FailedStartCase{"boom", is<Error::ExitedBeforeReady>,
                        "El sidecar de audio termino antes de iniciar: boom"},
        FailedStartCase{"silent_exit", is<Error::ReadyNotConfirmed>,
                        "El sidecar de audio no confirmo que la captura estaba lista."},
        FailedStartCase{"starting", is<Error::InvalidReadyFrame>,
                        "El sidecar de audio devolvio un frame de inicio invalido: expected ready "
                        "status, got starting"},
        FailedStartCase{"starting_with_trace", is<Error::ExitedBeforeReady>,
                        "El sidecar de audio termino antes de iniciar: opening microphone\n"
                        "creating process tap"},
        FailedStartCase{"trace_no_answer", is<Error::ReadyTimeoutWithStep>,
                        "El sidecar de audio no confirmo que la captura estaba lista dentro de 1s. "
                        "Ultimo paso: Requesting microphone access. Revisa permisos de microfono "
                        "y audio del sistema en macOS."}),
    [](const auto& info) { return std::string(info.param.script); });

TEST(SidecarSpawn, ProgramThatCannotBeStartedIsAnIoError) {
    TempDir dir;
    // The program here is a directory, which the system refuses to execute, so the failure comes
    // from the launch and not from a child's behaviour.
    auto sidecar = start_sidecar_program(dir.path(), dir / "x.wav", "t", std::chrono::seconds(1));
    ASSERT_FALSE(sidecar);
    EXPECT_TRUE(is<Error::Io>(sidecar.error()));
    // Only the start is compared, since the rest is the system's own message.
    EXPECT_TRUE(sidecar.error().text().starts_with("No pude iniciar el sidecar de audio: "));
}

struct StopResultCase {
    const char* name;
    std::string result;
    // Whole seconds after rounding, so it differs from the number in the result when that has a
    // fraction.
    std::uint64_t duration;
    std::uint64_t size;
};

void PrintTo(const StopResultCase& c, std::ostream* out) { *out << c.name; }

class StopResult : public SidecarChild, public testing::WithParamInterface<StopResultCase> {};

TEST_P(StopResult, IsReadFromTheLastNonBlankLine) {
    const auto& c = GetParam();
    auto result = start_and_stop(c.result);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->duration_seconds, c.duration);
    EXPECT_EQ(result->size_bytes, c.size);
}

// Halves round up: 2.5 gives 3, where rounding to even would give 2, and 1.5 gives 2. Negative
// durations become 0. A number outside the range of a double is not an error: 1e-400 counts as 0,
// 1e400 as the largest 64-bit value and -1e400 as 0. Blank lines after the result, with or without
// a carriage return, are passed over.
INSTANTIATE_TEST_SUITE_P(
    Children, StopResult,
    testing::Values(
        StopResultCase{"extra_key", R"({"sizeBytes":44,"durationSeconds":2.5,"extra":true})", 3,
                       44},
        StopResultCase{"rounds_down", R"({"durationSeconds":2.4,"sizeBytes":9})", 2, 9},
        StopResultCase{"negative_is_zero", R"({"durationSeconds":-4,"sizeBytes":9})", 0, 9},
        StopResultCase{"small_is_zero", R"({"durationSeconds":0.4,"sizeBytes":9})", 0, 9},
        StopResultCase{"integer_duration", R"({"durationSeconds":7,"sizeBytes":96044})", 7, 96044},
        StopResultCase{"underflow_is_zero", R"({"durationSeconds":1e-400,"sizeBytes":9})", 0, 9},
        StopResultCase{"fraction_underflow_is_zero",
                       "{\"durationSeconds\":0." + std::string(400, '0') + "1,\"sizeBytes\":9}", 0,
                       9},
        StopResultCase{"overflow_is_the_largest", R"({"durationSeconds":1e400,"sizeBytes":9})",
                       std::numeric_limits<std::uint64_t>::max(), 9},
        StopResultCase{"negative_overflow_is_zero", R"({"durationSeconds":-1e400,"sizeBytes":9})",
                       0, 9},
        StopResultCase{"followed_by_blank_lines",
                       "{\"durationSeconds\":1.5,\"sizeBytes\":44}\n\n  \r\n", 2, 44}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SidecarChild, StopFailures) {
    struct Case {
        // The last field is only the beginning of the expected text, because the JSON failures go
        // on with a detail.
        std::string script, result, stderr_text, text;
    };
    // The size is held to a stricter rule than the duration: a missing, negative or fractional
    // sizeBytes is refused, while StopResult shows a negative duration accepted as 0. Standard
    // error that holds only blanks is reported as "sin detalle".
    const std::vector<Case> cases = {
        {"stop_without_result", "", "", "El sidecar de audio no produjo un resultado valido."},
        {"stop_fails", "", "x\n", "El sidecar de audio termino antes de iniciar: x"},
        {"stop_fails", "", "  \n", "El sidecar de audio termino antes de iniciar: sin detalle"},
        {"ready", R"({"durationSeconds":2.5})", "", "No pude serializar el inicio del sidecar: "},
        {"ready", R"({"durationSeconds":2.5,"sizeBytes":-1})", "",
         "No pude serializar el inicio del sidecar: "},
        {"ready", R"({"durationSeconds":2.5,"sizeBytes":4.5})", "",
         "No pude serializar el inicio del sidecar: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script + " " + c.result);
        ScopedEnv result("NUVELTA_FAKE_CAPTURE_RESULT", c.result);
        ScopedEnv errors("NUVELTA_FAKE_CAPTURE_STDERR", c.stderr_text);
        auto sidecar = start(c.script);
        ASSERT_TRUE(sidecar) << sidecar.error().text();
        // child_pid() would give -1 from the second round on, since all the children record
        // themselves in the same folder.
        const pid_t pid = sidecar->child.pid();
        auto stopped = stop_sidecar(std::move(*sidecar));
        ASSERT_FALSE(stopped);
        EXPECT_TRUE(stopped.error().text().starts_with(c.text)) << stopped.error().text();
        // A child that failed its stop is a stop failure, never a failed start.
        EXPECT_EQ(stopped.error().get_if<Error::StopFailed>() != nullptr, c.script == "stop_fails");
        EXPECT_EQ(stopped.error().get_if<Error::ExitedBeforeReady>(), nullptr);
        // For a result that cannot be read, the text must go on past the common beginning and say
        // what was wrong.
        if (c.script == "ready") {
            EXPECT_NE(stopped.error().text(), c.text);
        }
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST_F(SidecarChild, TerminateKillsARunningChildAndReapsIt) {
    auto sidecar = start("ready");
    ASSERT_TRUE(sidecar);
    const pid_t pid = sidecar->child.pid();
    EXPECT_TRUE(terminate_sidecar(std::move(*sidecar)));
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(SidecarChild, TerminateAfterTheChildExitedSucceeds) {
    auto sidecar = start("ready");
    ASSERT_TRUE(sidecar);
    const pid_t pid = sidecar->child.pid();
    sidecar->stdin.reset();  // end of input: the child stops by itself
    // This wait reaps the child, so the terminate call below meets a process that has already been
    // waited for and still has to report success.
    ASSERT_TRUE(sidecar->child.wait());
    EXPECT_TRUE(terminate_sidecar(std::move(*sidecar)));
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(SidecarChild, DroppedSidecarStopsByItselfAndIsReaped) {
    pid_t pid;
    {
        auto sidecar = start("ready");
        ASSERT_TRUE(sidecar);
        pid = sidecar->child.pid();
    }
    // Nothing waits between the end of the scope and this check, so the sidecar's destructor
    // itself has to close the input, let the child finish and reap it.
    EXPECT_TRUE(process_gone(pid));
    // It saw the end of its input as the stop and finished normally.
    EXPECT_EQ(fake_capture_stdin(dir_.path(), pid).find("stop"), std::string::npos);
}

// ---- what a capture file holds -------------------------------------------------------------

std::string little(std::uint32_t value) {
    // Lowest byte first, as WAV stores its numbers: 48000 is 0xBB80 and becomes 80 BB 00 00. The
    // cast keeps the low eight bits of each shift.
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// Builds the 44-byte header of a 48 kHz, stereo, 16-bit PCM file. A frame is 4 bytes, hence 192000
// bytes a second. The RIFF size counts what follows it, which is 36 header bytes plus the data:
// 192000 bytes of sound give 192036. The explicit length 4 keeps the zero bytes, at which a plain
// literal would end.
std::string capture_header(std::uint32_t data) {
    return "RIFF" + little(data + 36) + "WAVEfmt " + little(16) +
           std::string("\x01\x00\x02\x00", 4) + little(48000) + little(192000) +
           std::string("\x04\x00\x10\x00", 4) + "data" + little(data);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, which is what the "missing" case
    // expects.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReadKeptAudio, BringsAStaleHeaderUpToDateFromTheFileLength) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        // None when there is no sound to keep, either because the file is missing or because it
        // holds a header alone.
        std::optional<KeptAudio> kept;
        std::string after;  // the file afterwards
    };
    // Exactly one second of sound, so a file with its header has 192044 bytes.
    const std::string second(192000, '\x22');
    // The length comes from the file, not the header: a header that says 0 over 192000 bytes is
    // rewritten. The two bytes "ab" are less than a 4-byte frame and are cut off the file itself.
    // A header of another form is left alone, yet its file still counts as 192044 bytes and one
    // second.
    const std::vector<Case> cases = {
        {"missing", "", std::nullopt, ""},
        {"header_only", capture_header(0), std::nullopt, capture_header(0)},
        {"stale_header", capture_header(0) + second, KeptAudio{192044, 1},
         capture_header(192000) + second},
        {"partial_frame_cut", capture_header(0) + second + "ab", KeptAudio{192044, 1},
         capture_header(192000) + second},
        {"final_header_untouched", capture_header(192000) + second, KeptAudio{192044, 1},
         capture_header(192000) + second},
        {"not_our_header", std::string(44, '\0') + second, KeptAudio{192044, 1},
         std::string(44, '\0') + second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".wav");
        if (!c.bytes.empty()) std::ofstream(file, std::ios::binary) << c.bytes;
        const auto kept = read_kept_audio(file);
        // Has to stop the test on a mismatch, because the lines below read c.kept whenever kept
        // has a value.
        ASSERT_EQ(kept.has_value(), c.kept.has_value());
        if (kept) {
            EXPECT_EQ(kept->size_bytes, c.kept->size_bytes);
            EXPECT_EQ(kept->duration_seconds, c.kept->duration_seconds);
        }
        // Reading may rewrite the header or shorten the file, so the bytes on disk are checked as
        // well as the returned numbers.
        EXPECT_EQ(read_file(file), c.after);
    }
}

// ---- the ready wait -------------------------------------------------------------------------

// The ready wait ends at its deadline also when the child has written part of a line.
TEST_F(SidecarChild, AHalfWrittenReadyFrameTimesOutAtTheDeadline) {
    auto sidecar = start("half_ready", std::chrono::seconds(1));
    ASSERT_FALSE(sidecar);
    // The plain timeout is expected, not ReadyTimeoutWithStep, which would carry a trace step.
    const auto* timeout = sidecar.error().get_if<Error::ReadyTimeout>();
    ASSERT_NE(timeout, nullptr) << sidecar.error().text();
    EXPECT_EQ(timeout->seconds, 1u);
    EXPECT_TRUE(process_gone(child_pid()));
}

// What the child wrote after its ready frame, read along with it, is the stop's to read.
TEST_F(SidecarChild, OutputReadWithTheReadyFrameIsKeptForTheStop) {
    ScopedEnv result("NUVELTA_FAKE_CAPTURE_RESULT", R"({"durationSeconds":7,"sizeBytes":44})");
    // The result may arrive in the same read as the ready frame. If the start dropped what lay
    // beyond that frame, the stop would have no result to find.
    auto sidecar = start("ready_with_result");
    ASSERT_TRUE(sidecar) << sidecar.error().text();
    auto stopped = stop_sidecar(std::move(*sidecar));
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->duration_seconds, 7u);
}

TEST(AudioSidecarErrorText, EveryCase) {
    // ExitedBeforeReady and StopFailed share one text, with or without a reported duration, so
    // code has to tell them apart by case and never by message.
    const std::vector<std::pair<AudioSidecarError, std::string>> cases = {
        {Error::NotFound{}, "No encontre el sidecar de audio de macOS."},
        {Error::Io{std::make_error_code(std::errc::broken_pipe)},
         "No pude iniciar el sidecar de audio: Broken pipe"},
        {Error::Json{"bad"}, "No pude serializar el inicio del sidecar: bad"},
        {Error::ExitedBeforeReady{"d"}, "El sidecar de audio termino antes de iniciar: d"},
        {Error::StopFailed{"d", std::nullopt}, "El sidecar de audio termino antes de iniciar: d"},
        {Error::StopFailed{"d", 4}, "El sidecar de audio termino antes de iniciar: d"},
        {Error::ReadyNotConfirmed{},
         "El sidecar de audio no confirmo que la captura estaba lista."},
        {Error::ReadyTimeout{45},
         "El sidecar de audio no confirmo que la captura estaba lista dentro de 45s. Revisa "
         "permisos de microfono y audio del sistema en macOS."},
        {Error::ReadyTimeoutWithStep{45, "paso"},
         "El sidecar de audio no confirmo que la captura estaba lista dentro de 45s. Ultimo "
         "paso: paso. Revisa permisos de microfono y audio del sistema en macOS."},
        {Error::InvalidReadyFrame{"d"},
         "El sidecar de audio devolvio un frame de inicio invalido: d"},
        {Error::InvalidStopResult{}, "El sidecar de audio no produjo un resultado valido."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
