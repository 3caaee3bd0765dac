/*
 * Drives the capture program as a child process: finds the executable, sends it one JSON line,
 * waits for its ready frame, and later sends a stop line and reads the result it prints. The
 * handles of a running child travel in an ActiveSidecar, which a start returns and a stop or a
 * terminate consumes by value. Failures come back as AudioSidecarError values, whose text is in
 * Spanish for the user. The functions at the end need no child: they work out what a capture file
 * holds from its length and correct its header where it disagrees.
 */
#include "recording/audio_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "environment.h"
#include "recording/sidecar_frames.h"
#include "text.h"
#include "wave_header.h"

namespace {

constexpr std::string_view kSidecarName = "nuvelta-helper-audio";
constexpr std::string_view kDefaultTargetTriple = "aarch64-apple-darwin";
constexpr std::string_view kStopLine = "stop\n";
/// How long a child that could not be sent the stop line gets to exit before it is killed.
constexpr std::chrono::milliseconds kStopAfterFailedWrite{3000};

/// How a child that ended a start or a stop with a failure is told.
constexpr std::string_view kExitedText = "El sidecar de audio termino antes de iniciar: ";

// Closes both ready timeouts, after the last step when there is one.
constexpr std::string_view kReadyWaitAdvice =
    "Revisa permisos de microfono y audio del sistema en macOS.";

/// How both ready timeouts begin.
std::string ready_wait_text(std::uint64_t seconds) {
    return "El sidecar de audio no confirmo que la captura estaba lista dentro de " +
           std::to_string(seconds) + "s. ";
}

// An error while looking, such as a folder that may not be searched, counts as absent, so the
// search goes on to its next candidate.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace

std::string AudioSidecarError::text() const {
    // One overload for each case and no catch-all: a case added to the variant without a text here
    // does not compile.
    struct Text {
        std::string operator()(const NotFound&) const {
            return "No encontre el sidecar de audio de macOS.";
        }
        std::string operator()(const Io& e) const {
            return "No pude iniciar el sidecar de audio: " + e.error.message();
        }
        std::string operator()(const Json& e) const {
            return "No pude serializar el inicio del sidecar: " + e.detail;
        }
        std::string operator()(const ExitedBeforeReady& e) const {
            return std::string(kExitedText) + e.detail;
        }
        std::string operator()(const StopFailed& e) const {
            return std::string(kExitedText) + e.detail;
        }
        std::string operator()(const ReadyNotConfirmed&) const {
            return "El sidecar de audio no confirmo que la captura estaba lista.";
        }
        std::string operator()(const ReadyTimeout& e) const {
            return ready_wait_text(e.seconds) + std::string(kReadyWaitAdvice);
        }
        std::string operator()(const ReadyTimeoutWithStep& e) const {
            return ready_wait_text(e.seconds) + "Ultimo paso: " + e.step + ". " +
                   std::string(kReadyWaitAdvice);
        }
        std::string operator()(const InvalidReadyFrame& e) const {
            return "El sidecar de audio devolvio un frame de inicio invalido: " + e.detail;
        }
        std::string operator()(const InvalidStopResult&) const {
            return "El sidecar de audio no produjo un resultado valido.";
        }
    };
    return std::visit(Text{}, case_);
}

SidecarSearch SidecarSearch::from_environment() {
    SidecarSearch search;
    search.audio_bin = environment_value("NUVELTA_HELPER_AUDIO_BIN");
    search.target_triple = environment_value("NUVELTA_SIDECAR_TARGET_TRIPLE");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) search.current_exe = std::move(exe);
    search.dev_binaries_dir = kDevBinariesDir;
    search.helpers_dir = kInstalledHelpersDir;
    return search;
}

std::expected<std::filesystem::path, AudioSidecarError> locate_sidecar(
    const SidecarSearch& search) {
    const auto not_found = std::unexpected(AudioSidecarError::NotFound{});
    std::string triple(kDefaultTargetTriple);
    // A triple that is unset, blank or not UTF-8 leaves the default. The trimming only serves the
    // test: a triple that is used keeps its spaces.
    if (search.target_triple && is_valid_utf8(*search.target_triple) &&
        !trim_unicode(*search.target_triple).empty()) {
        triple = *search.target_triple;
    }
    // Comes before the override, so without the executable's path the answer is NotFound whatever
    // the environment says.
    if (!search.current_exe) return not_found;
    // An override that names no existing path is no error: the search goes on with the usual
    // places.
    if (search.audio_bin && path_exists(*search.audio_bin))
        return std::filesystem::path(*search.audio_bin);

    const std::string with_triple = std::string(kSidecarName) + "-" + triple;
    // The outer loop runs over the names, so the one with the triple is tried in every folder
    // before the plain one is tried in any.
    const std::string names[] = {with_triple, std::string(kSidecarName)};
    // Tells whether parent_path() has something to take off. "/opt/app" has a parent and so has
    // the bare "app" (an empty path), while "/" and the empty path have none.
    const auto has_parent = [](const std::filesystem::path& p) {
        return p.has_relative_path() || (!p.empty() && !p.has_root_path());
    };
    std::optional<std::filesystem::path> exe_dir, bundle_dir;
    if (has_parent(*search.current_exe)) exe_dir = search.current_exe->parent_path();
    if (exe_dir && has_parent(*exe_dir)) bundle_dir = exe_dir->parent_path();
    if (exe_dir) {
        for (const auto& name : names) {
            // For an executable /opt/app/bin/helper the order is /opt/app/bin, /opt/app/Resources,
            // /opt/app/MacOS, then the helpers folder taken relative to /opt/app/bin.
            std::vector<std::filesystem::path> tries{*exe_dir / name};
            if (bundle_dir) {
                tries.push_back(*bundle_dir / "Resources" / name);
                tries.push_back(*bundle_dir / "MacOS" / name);
            }
            // The installed program's helpers, as the system's packages place them.
            if (!search.helpers_dir.empty()) {
                // Any ".." in the relative folder is folded as text, without following links.
                tries.push_back((*exe_dir / search.helpers_dir / name).lexically_normal());
            }
            for (const auto& candidate : tries) {
                if (path_exists(candidate)) return candidate;
            }
        }
    }
    const auto dev_candidate = search.dev_binaries_dir / with_triple;
    // The development folder comes last and only with the triple in the name. An empty folder is
    // skipped, since the bare name would then be looked up in the working directory.
    if (!search.dev_binaries_dir.empty() && path_exists(dev_candidate)) return dev_candidate;
    return not_found;
}

std::expected<ActiveSidecar, AudioSidecarError> start_sidecar(
    const std::filesystem::path& output_path, const std::string& title) {
    auto program = locate_sidecar(SidecarSearch::from_environment());
    if (!program) return std::unexpected(std::move(program.error()));
    return start_sidecar_program(*program, output_path, title, kSidecarReadyTimeout);
}

namespace {

/// The rest of the output (its buffered bytes first) as UTF-8 text.
std::expected<std::string, AudioSidecarError> read_rest(BufferedReader reader) {
    auto text = reader.read_to_string();
    if (!text) return std::unexpected(AudioSidecarError::Io{text.error()});
    return std::move(*text);
}

/// After a failed start: kills the child if it still runs, reaps it and picks the error to report
/// from what it wrote to standard error.
AudioSidecarError finish_failed_start(ChildProcess child, OutputTail stderr,
                                      AudioSidecarError cause) {
    auto exited = child.try_wait();
    if (!exited) return AudioSidecarError::Io{exited.error()};
    if (!*exited) {
        (void)child.kill();
        (void)child.wait();
    }
    // Collected once the child has ended, so that its last words count too.
    auto text = stderr.finish();
    if (!text) return AudioSidecarError::Io{text.error()};
    auto detail = trim_unicode(*text);
    // A child that wrote nothing leaves the cause as it was. Otherwise a timeout keeps its seconds
    // and gains the last line as its step, and any other cause, an I/O error or a bad frame
    // included, gives way to ExitedBeforeReady with the whole trimmed text.
    if (detail.empty()) return cause;
    if (const auto* timeout = cause.get_if<AudioSidecarError::ReadyTimeout>()) {
        return AudioSidecarError::ReadyTimeoutWithStep{
            timeout->seconds, sidecar_error_output(last_non_empty_line(detail).value_or(""))};
    }
    return AudioSidecarError::ExitedBeforeReady{std::move(detail)};
}

}  // namespace

std::expected<ActiveSidecar, AudioSidecarError> start_sidecar_program(
    const std::filesystem::path& program, const std::filesystem::path& output_path,
    const std::string& title, std::chrono::seconds ready_limit) {
    auto spawned = ChildProcess::spawn(program);
    if (!spawned) return std::unexpected(AudioSidecarError::Io{spawned.error()});
    ChildProcess child = std::move(*spawned);
    // Spawned with all three streams piped: each end is there, and taken once, here.
    UniqueFd input = std::move(*child.take_stdin());
    UniqueFd output = std::move(*child.take_stdout());
    // Read from now on: a long trace line (a title of any length) never blocks the child.
    auto errors = OutputTail::start(std::move(*child.take_stderr()));
    if (!errors) return std::unexpected(AudioSidecarError::Io{errors.error()});

    std::string frame;
    // dump() throws on a string that is not valid UTF-8. A Linux path may hold any bytes and is
    // converted first; the title goes in as given, so bad bytes in it end as a Json error.
    try {
        frame = nlohmann::ordered_json{
            {"mode", "mixed"},
            {"outputPath", to_valid_utf8(output_path.native())},
            {"title",
             title}}.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AudioSidecarError::Json{e.what()});
    }
    if (auto sent = write_all(input, frame); !sent) {
        return std::unexpected(AudioSidecarError::Io{sent.error()});
    }
    // dump() without an indent writes a single line and escapes a newline inside the title, so
    // this byte is the only newline sent and marks the end of the frame.
    if (auto sent = write_all(input, "\n"); !sent) {
        return std::unexpected(AudioSidecarError::Io{sent.error()});
    }

    // This one reader serves the whole life of the child: it may already have buffered bytes past
    // the ready line, which a second reader on the same pipe would miss.
    BufferedReader reader(std::move(output));
    // The limit becomes one deadline on the steady clock, which a change of the system time does
    // not move.
    auto line = read_next_frame(reader, std::chrono::steady_clock::now() + ready_limit);
    if (!line) {
        // Kept apart from other read errors because finish_failed_start can add the child's last
        // step to it. The seconds told are the limit, not a measured time.
        if (line.error() == std::errc::timed_out) {
            return std::unexpected(finish_failed_start(
                std::move(child), std::move(*errors),
                AudioSidecarError::ReadyTimeout{static_cast<std::uint64_t>(ready_limit.count())}));
        }
        return std::unexpected(finish_failed_start(std::move(child), std::move(*errors),
                                                   AudioSidecarError::Io{line.error()}));
    }
    if (!*line) {
        return std::unexpected(finish_failed_start(std::move(child), std::move(*errors),
                                                   AudioSidecarError::ReadyNotConfirmed{}));
    }
    // The frame is only checked: nothing in it is carried into the ActiveSidecar.
    if (auto parsed = parse_ready_frame(**line); !parsed) {
        return std::unexpected(
            finish_failed_start(std::move(child), std::move(*errors),
                                AudioSidecarError::InvalidReadyFrame{parsed.error().text()}));
    }
    // The input stays open for as long as the recording runs, since the child takes its closing as
    // a stop.
    return ActiveSidecar{output_path, std::move(child), std::move(input), std::move(reader),
                         std::move(*errors)};
}

std::expected<SidecarStopResult, AudioSidecarError> stop_sidecar(ActiveSidecar sidecar) {
    return stop_sidecar_within(std::move(sidecar), std::nullopt);
}

std::expected<SidecarStopResult, AudioSidecarError> stop_sidecar_within(
    ActiveSidecar sidecar, std::optional<std::chrono::milliseconds> limit) {
    using Io = AudioSidecarError::Io;
    auto sent = write_all(sidecar.stdin, kStopLine);
    // Closed whether or not the line got through, so the child also meets the end of its input.
    sidecar.stdin.reset();

    // A child that could not be told to stop has either died (its file is then what it holds)
    // or closed its input while it still runs: it gets a few seconds before it is killed.
    if (!sent) limit = std::min(limit.value_or(kStopAfterFailedWrite), kStopAfterFailedWrite);
    ChildProcess& child = sidecar.child;
    // A placeholder: both branches below replace it before it is read.
    std::expected<ExitStatus, std::error_code> status = std::unexpected(std::error_code{});
    if (limit) {
        auto exited = child.wait_for(*limit);
        if (!exited) return std::unexpected(Io{exited.error()});
        // Still running at the limit. It is killed and reaped before the return, and its output is
        // not read. A failed write is reported rather than the timeout, being what came first.
        if (!*exited) {
            (void)child.kill();
            (void)child.wait();
            if (!sent) return std::unexpected(Io{sent.error()});
            return std::unexpected(Io{std::make_error_code(std::errc::timed_out)});
        }
        // Two layers come off here: the expected, checked for an error above, and the optional,
        // which is empty while the child still runs.
        status = **exited;
    } else {
        status = child.wait();
    }
    if (!status) return std::unexpected(Io{status.error()});
    auto error_text = sidecar.stderr.finish();
    if (!error_text) return std::unexpected(Io{error_text.error()});

    auto rest = read_rest(std::move(sidecar.stdout));
    const auto line = rest ? last_non_empty_line(*rest) : std::nullopt;
    // `payload` is empty when the output could not be read or held no line, and holds an error
    // when its last line did not decode. `result` is set only when that line decoded; it points
    // into `payload`, which must outlive it.
    const auto payload = line ? std::optional(decode_stop_result_payload(*line)) : std::nullopt;
    const StopResultPayload* result = payload && *payload ? &**payload : nullptr;
    // A child that ended its recording by itself could not read the stop line: its own stop
    // result says why it ended.
    if (!sent && !(result && result->error)) return std::unexpected(Io{sent.error()});
    // A failure after a partial capture: its stop result names it and the file stays valid.
    if (result && result->error) {
        // Decided before the exit status is looked at, so a child that names its failure is told
        // in its own words and with the seconds it reported, whichever status it ended with.
        return std::unexpected(
            AudioSidecarError::StopFailed{sidecar_error_output(*result->error),
                                          rounded_duration_seconds(result->duration_seconds)});
    }
    // No failure was named, so standard error has to explain it and no duration is known. A result
    // that decoded well does not count after a failed exit.
    if (!status->success()) {
        return std::unexpected(
            AudioSidecarError::StopFailed{sidecar_error_output(*error_text), std::nullopt});
    }
    // The order matters: unreadable output also leaves `payload` empty, and would be told as an
    // invalid stop result if that were tested first.
    if (!rest) return std::unexpected(std::move(rest.error()));
    if (!payload) return std::unexpected(AudioSidecarError::InvalidStopResult{});
    if (!result) return std::unexpected(AudioSidecarError::Json{payload->error().detail});
    // Duration and size are the child's own figures; the file is not opened here.
    return SidecarStopResult{to_valid_utf8(sidecar.output_path.native()),
                             rounded_duration_seconds(result->duration_seconds),
                             result->size_bytes};
}

namespace {

/// Closes what `owner` holds now rather than when its holder goes.
template <class Owner>
void close_now(Owner& owner) {
    // The new object takes the handles over and its destructor closes them on return. A bare
    // std::move, with no object built from it, would close nothing.
    [[maybe_unused]] const Owner closed = std::move(owner);
}

}  // namespace

std::expected<void, AudioSidecarError> terminate_sidecar(ActiveSidecar sidecar) {
    // Nothing more is read from the child, so a stop result it may still print is lost;
    // read_kept_audio can tell what its file holds.
    sidecar.stdin.reset();
    close_now(sidecar.stdout);
    close_now(sidecar.stderr);
    auto exited = sidecar.child.try_wait();
    if (!exited) return std::unexpected(AudioSidecarError::Io{exited.error()});
    if (*exited) return {};
    if (auto killed = sidecar.child.kill(); !killed) {
        // This one error does not fail the call: the child is still waited for below and the
        // result is success.
        if (killed.error() != std::errc::invalid_argument) {
            return std::unexpected(AudioSidecarError::Io{killed.error()});
        }
    }
    (void)sidecar.child.wait();
    return {};
}

std::optional<std::uint64_t> seconds_held(std::uint64_t file_bytes) {
    // Also keeps the unsigned subtraction below from wrapping round to a huge length.
    if (file_bytes <= kWaveHeaderSize) return std::nullopt;
    // A header followed by two and a half times kWaveByteRate bytes gives 3.
    return rounded_duration_seconds(double(file_bytes - kWaveHeaderSize) / double(kWaveByteRate));
}

std::expected<KeptAudio, KeptAudioFault> read_kept_audio(const std::filesystem::path& path) {
    // Opened for writing as well, because the header may be corrected and the tail cut off. A
    // failed open, whatever its cause, is answered with NoAudio.
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file) return std::unexpected(KeptAudioFault::NoAudio);
    return read_kept_audio_at(file.get());
}

std::expected<KeptAudio, KeptAudioFault> read_kept_audio_at(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(KeptAudioFault::NotCaptured);
    const auto length = static_cast<std::uint64_t>(info.st_size);
    WaveHeader header{};
    // A file shorter than a header is read as far as it goes, and the rest of `header` stays zero.
    const std::size_t wanted = std::min<std::uint64_t>(length, header.size());
    // pread takes its own offset, so the position of the caller's descriptor does not move.
    if (::pread(fd, header.data(), wanted, 0) != ssize_t(wanted))
        return std::unexpected(KeptAudioFault::NotCaptured);
    // The file decides, not what its header says: only the capture program's own format is read.
    if (!could_begin_capture_file(std::span(header.data(), wanted)))
        return std::unexpected(KeptAudioFault::NotCaptured);
    // Comes after the format check, so a short file of another kind is NotCaptured. The adoption
    // removes a file on NoAudio and leaves it alone on NotCaptured.
    if (length <= kWaveHeaderSize) return std::unexpected(KeptAudioFault::NoAudio);

    std::uint64_t data = length - kWaveHeaderSize;
    // Only whole frames count: if a frame had 4 bytes, 1003 bytes of data would become 1000.
    data -= data % kWaveBytesPerFrame;
    // Something follows the header, but less than one frame. NotCaptured keeps the adoption from
    // removing such a file.
    if (data == 0) return std::unexpected(KeptAudioFault::NotCaptured);
    // Bring a header that still declares what an unfinished file had up to date; one that never
    // reached the disk is left as it is.
    const auto fields = read_wave_header(header);
    // True when the header could be read and either its sizes differ from the whole frames or a
    // partial frame trails them. A file that already agrees is not written to, so its modification
    // time stays. The corrections are a best effort: the figures returned do not depend on their
    // success.
    if (fields &&
        (fields->sizes != WaveSizes::for_data(data) || kWaveHeaderSize + data != length)) {
        (void)write_wave_sizes(fd, data);
        // A file that cannot be shortened keeps a tail that the header's sizes leave out.
        if (kWaveHeaderSize + data != length &&
            ::ftruncate(fd, static_cast<off_t>(kWaveHeaderSize + data)) != 0) {
        }
        (void)::fsync(fd);
    }
    // Counts the header and the whole frames, which is less than the length on disk if the tail
    // could not be cut. At least one frame is there, so the 0 is not reached.
    return KeptAudio{kWaveHeaderSize + data, seconds_held(kWaveHeaderSize + data).value_or(0)};
}
