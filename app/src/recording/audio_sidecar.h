#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "os/child_process.h"

/// The running capture child of one recording, with every handle a start gave it. Moved from
/// owner to owner, never shared. Dropping it closes the pipe ends: the capture program takes that
/// as its stop and exits by itself (it is reaped in the background, never killed).
struct ActiveSidecar {
    /// The file the child writes.
    std::filesystem::path output_path;
    ChildProcess child;
    UniqueFd stdin;
    /// Has consumed the ready line; may hold further output in its buffer.
    BufferedReader stdout;
    /// Read on a thread of its own while the child runs; its last lines are kept.
    OutputTail stderr;
};

/// The result of a clean stop.
struct SidecarStopResult {
    std::string output_path;
    std::uint64_t duration_seconds = 0;
    std::uint64_t size_bytes = 0;
};

/// Every failure of the capture driver, each case with exactly its data; `text()` is what the
/// user finally sees.
class AudioSidecarError {
  public:
    struct NotFound {};
    struct Io {
        std::error_code error;
    };
    /// Encoding the start frame or decoding the stop result failed.
    struct Json {
        std::string detail;  // the JSON library's or reader's text
    };
    /// A start whose child wrote to standard error.
    struct ExitedBeforeReady {
        std::string detail;
    };
    /// A stop whose child failed; its text is the one of `ExitedBeforeReady`.
    struct StopFailed {
        std::string detail;
        /// A child that reported the failure in its stop result, which says its file was kept:
        /// the whole seconds it reported.
        std::optional<std::uint64_t> reported_duration_seconds;
    };
    struct ReadyNotConfirmed {};
    struct ReadyTimeout {
        std::uint64_t seconds = 0;
    };
    struct ReadyTimeoutWithStep {
        std::uint64_t seconds = 0;
        std::string step;
    };
    struct InvalidReadyFrame {
        std::string detail;
    };
    struct InvalidStopResult {};

    using Case =
        std::variant<NotFound, Io, Json, ExitedBeforeReady, StopFailed, ReadyNotConfirmed,
                     ReadyTimeout, ReadyTimeoutWithStep, InvalidReadyFrame, InvalidStopResult>;

    template <std::convertible_to<Case> Failure>
    AudioSidecarError(Failure failure) : case_(std::move(failure)) {}

    /// The case's data when the error is that case, else null.
    template <class Failure>
    const Failure* get_if() const {
        return std::get_if<Failure>(&case_);
    }

    std::string text() const;

  private:
    Case case_;
};

/// How long a start waits for the ready frame.
inline constexpr std::chrono::seconds kSidecarReadyTimeout{45};

/// What the capture program's lookup reads: the two environment variables (absent when unset),
/// the running executable's path (absent when unreadable), the development folder and the
/// installed helper programs' folder.
struct SidecarSearch {
    std::optional<std::string> audio_bin;      // NUVELTA_HELPER_AUDIO_BIN, raw bytes
    std::optional<std::string> target_triple;  // NUVELTA_SIDECAR_TARGET_TRIPLE, raw bytes
    std::optional<std::filesystem::path> current_exe;
    std::filesystem::path dev_binaries_dir;
    /// Where the installed program keeps its helper programs, relative to the executable's folder
    /// (empty: nowhere).
    std::filesystem::path helpers_dir;

    /// From this process's environment, /proc/self/exe and the build's development folder.
    static SidecarSearch from_environment();
};

/// The capture program to start, or `NotFound`.
std::expected<std::filesystem::path, AudioSidecarError> locate_sidecar(const SidecarSearch& search);

/// Locates and starts the capture program, sends the start frame and waits up to 45 s for
/// its ready frame.
std::expected<ActiveSidecar, AudioSidecarError> start_sidecar(
    const std::filesystem::path& output_path, const std::string& title);
/// `start_sidecar` with a given program and ready limit.
std::expected<ActiveSidecar, AudioSidecarError> start_sidecar_program(
    const std::filesystem::path& program, const std::filesystem::path& output_path,
    const std::string& title, std::chrono::seconds ready_limit);

/// Sends the stop line, waits for the child's exit and reads its stop result.
std::expected<SidecarStopResult, AudioSidecarError> stop_sidecar(ActiveSidecar sidecar);
/// As `stop_sidecar`, but a child still running after `limit` is killed (an I/O error of kind
/// "timed out"). Without a limit the wait has none, except after a failed write of the stop
/// line (the child may have closed its input and still run): then it is a few seconds.
std::expected<SidecarStopResult, AudioSidecarError> stop_sidecar_within(
    ActiveSidecar sidecar, std::optional<std::chrono::milliseconds> limit);

/// The whole seconds the samples of a capture file of `file_bytes` hold (halves rounded up), when
/// it holds any.
std::optional<std::uint64_t> seconds_held(std::uint64_t file_bytes);

/// What a capture file holds once its child is gone, whatever became of the child.
struct KeptAudio {
    std::uint64_t size_bytes = 0;
    std::uint64_t duration_seconds = 0;  // whole seconds of the samples, halves rounded up
};
/// Why a file holds no audio to keep.
enum class KeptAudioFault {
    /// No more than a header, or a part of one: nothing was recorded.
    NoAudio,
    /// Not a file the capture program writes: its header is another's (a header that never
    /// reached the disk, all zeros, is the capture program's), or less than a frame follows it.
    NotCaptured,
};
/// The audio in the capture file at `path`. A header that does not match the file's length (a
/// child that died before finalising it) is brought up to date, and a trailing partial frame cut
/// off. A missing file holds no audio.
std::expected<KeptAudio, KeptAudioFault> read_kept_audio(const std::filesystem::path& path);
/// As `read_kept_audio`, for the file open as `fd` for reading and writing.
std::expected<KeptAudio, KeptAudioFault> read_kept_audio_at(int fd);
/// Closes the pipes, kills the child if it still runs and reaps it.
std::expected<void, AudioSidecarError> terminate_sidecar(ActiveSidecar sidecar);
