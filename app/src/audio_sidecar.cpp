/*
 * Takes the audio capture child process through its life: finding the program, starting it,
 * waiting until it is ready, stopping it and reading its result. The two sides talk in lines: a
 * JSON start frame goes to the child's stdin, a ready frame comes back on stdout, and a stop line
 * is answered by a JSON result. `start_sidecar_program` puts the child and its pipes into an
 * `ActiveSidecar`, which `stop_sidecar_within` or `terminate_sidecar` later consumes. Stderr is
 * collected in the meantime to explain failures. `read_kept_audio` works without a child and takes
 * size and duration from the WAV file itself.
 */
#include "audio_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_config.h"
#include "environment.h"
#include "http/json_value.h"
#include "http/record_reader.h"
#include "http/text_codec.h"
#include "pairing.h"
#include "wave_header.h"

namespace {

constexpr std::string_view kSidecarName = "nuvelta-helper-audio";
constexpr std::string_view kDefaultTargetTriple = "aarch64-apple-darwin";
constexpr std::string_view kNoDetail = "sin detalle";
constexpr std::string_view kStopLine = "stop\n";
/// How long a child that could not be sent the stop line gets to exit before it is killed.
constexpr std::chrono::milliseconds kStopAfterFailedWrite{3000};

bool path_exists(const std::filesystem::path& path) {
    // The overload with an error code does not throw, so a path that cannot be examined, for
    // instance for lack of permission, counts as missing.
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

const http::RecordSchema<ReadyPayload> kReadyPayload{
    "ReadyPayload",
    {http::field("status", &ReadyPayload::status)},
};

/// How the JSON reader names a value in its errors.
std::string describe_json(const http::JsonValue& value) {
    using JsonKind = http::JsonValue::Kind;
    switch (value.kind) {
        case JsonKind::Null:
            return "null";
        case JsonKind::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case JsonKind::Number:
            // The spelling decides and not the value: `10` is an integer, while `10.0` and `1e1`
            // are floating point.
            return (value.text.find_first_of(".eE") == std::string::npos ? "integer `"
                                                                         : "floating point `") +
                   value.text + "`";
        case JsonKind::String:
            return "string \"" + value.text + "\"";
        case JsonKind::Array:
            return "sequence";
        case JsonKind::Object:
            return "map";
    }
    return "value";
}

/// Why `line` is not one JSON object followed by nothing but white space, if it is not.
std::optional<std::string> not_a_single_object(std::string_view line, std::string_view record) {
    auto parsed = http::parse_json_value(line);
    if (!parsed) return std::move(parsed.error().text);
    if (parsed->kind != http::JsonValue::Kind::Object) {
        return "invalid type: " + describe_json(*parsed) + ", expected struct " +
               std::string(record) + http::json_position(line, parsed->end);
    }
    // `end` is taken as the offset of the closing brace, so the search starts one past it. In `{}
    // x` the brace is at 1, the search starts at 2, and `x` is reported at 3.
    const std::size_t rest = line.find_first_not_of(" \t\r\n", parsed->end + 1);
    if (rest == std::string_view::npos) return std::nullopt;
    return "trailing characters" + http::json_position(line, rest);
}

/// Whether a JSON number's magnitude is below 1, from its digits and exponent alone (for numbers
/// a double cannot hold).
bool below_one(std::string_view number) {
    std::size_t at = number.starts_with('-') ? 1 : 0;
    // The power of ten just above the first significant digit: 3 for 123.4, -2 for 0.004.
    long long order = 0;
    bool significant = false;
    bool fraction = false;
    // Digits raise the order only before the point, and leading zeros lower it only after the
    // point. For `0.004` the first zero changes nothing, the two behind the point bring the order
    // to -2, and the 4 settles it.
    for (; at < number.size() && number[at] != 'e' && number[at] != 'E'; ++at) {
        const char c = number[at];
        if (c == '.') {
            fraction = true;
        } else if (!significant && c == '0') {
            if (fraction) --order;
        } else {
            significant = true;
            if (!fraction) ++order;
        }
    }
    // All digits were zero, so the number is zero whatever exponent follows.
    if (!significant) return true;
    // Without an exponent the magnitude lies below ten to the power `order` and not below a tenth
    // of that. `0.5` has order 0 and is below 1; `1` has order 1 and is not.
    if (at == number.size()) return order <= 0;
    const std::string_view exponent = number.substr(at + 1);
    long long value = 0;
    // `from_chars` accepts a leading minus but not a plus, so the plus is skipped.
    const char* begin = exponent.data() + (exponent.starts_with('+') ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, exponent.data() + exponent.size(), value);
    // The exponent does not even fit a `long long` and `value` was left unset, so its sign alone
    // decides: a hugely negative exponent means a tiny number.
    if (ec == std::errc::result_out_of_range) return exponent.starts_with('-');
    // The exponent shifts the order, and the sum must not exceed 0. `123e-3` has order 3 and
    // exponent -3, which gives 0.123 and true; `123e-2` is 1.23 and gives false.
    return value <= -order;
}

/// The one-slot channel between the ready wait and its reading thread.
struct FrameChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::expected<FrameRead, AudioSidecarError>> message;
    bool sender_done = false;
    bool receiver_gone = false;
};

void frame_reader_thread(BufferedReader reader, std::shared_ptr<FrameChannel> channel) {
    std::optional<std::expected<FrameRead, AudioSidecarError>> outcome;
    // An exception that left a thread's function would terminate the whole program, so it is
    // caught here.
    try {
        auto frame = read_next_frame(reader);
        if (frame) {
            // The reader travels back with the frame because it may already hold bytes beyond the
            // line. A new reader on the same pipe would miss them.
            outcome.emplace(FrameRead{std::move(reader), std::move(*frame)});
        } else {
            outcome.emplace(std::unexpected(std::move(frame.error())));
        }
    } catch (const std::exception&) {
        // Nothing to send: the waiter sees the channel close.
    }
    // The lock is taken only after the blocking read, so the waiter can reach its time limit in
    // the meantime.
    std::lock_guard lock(channel->mutex);
    if (!channel->receiver_gone && outcome) channel->message = std::move(outcome);
    // Set in every case, also after an exception, so that the waiter wakes up at once instead of
    // sitting out the whole limit.
    channel->sender_done = true;
    channel->changed.notify_all();
    // An unsent message (the waiter gave up) is dropped here, closing the reader.
}

}  // namespace

std::string ReadyFrameParseError::text() const {
    switch (kind) {
        case Kind::Decode:
            return "failed to decode ready frame: " + detail;
        case Kind::UnexpectedStatus:
            return "expected ready status, got " + detail;
    }
    return detail;
}

std::string AudioSidecarError::text() const {
    const std::string wait_prefix =
        "El sidecar de audio no confirmo que la captura estaba lista dentro de " +
        std::to_string(seconds) + "s. ";
    const std::string advice = "Revisa permisos de microfono y audio del sistema en macOS.";
    switch (kind) {
        case Kind::NotFound:
            return "No encontre el sidecar de audio de macOS.";
        case Kind::Io:
            return "No pude iniciar el sidecar de audio: " + io.message();
        case Kind::Json:
            return "No pude serializar el inicio del sidecar: " + detail;
        case Kind::MissingStdin:
            return "El sidecar de audio no expuso stdin.";
        case Kind::MissingStdout:
            return "El sidecar de audio no expuso stdout.";
        case Kind::MissingStderr:
            return "El sidecar de audio no expuso stderr.";
        case Kind::StopNotReady:
            return "El sidecar de audio no quedo listo para detenerse.";
        case Kind::ExitedBeforeReady:
            return "El sidecar de audio termino antes de iniciar: " + detail;
        case Kind::ReadyNotConfirmed:
            return "El sidecar de audio no confirmo que la captura estaba lista.";
        case Kind::ReadyTimeout:
            return wait_prefix + advice;
        case Kind::ReadyTimeoutWithStep:
            return wait_prefix + "Ultimo paso: " + detail + ". " + advice;
        case Kind::InvalidReadyFrame:
            return "El sidecar de audio devolvio un frame de inicio invalido: " + detail;
        case Kind::InvalidStopResult:
            return "El sidecar de audio no produjo un resultado valido.";
    }
    return {};
}

SidecarSearch SidecarSearch::from_environment() {
    SidecarSearch search;
    search.audio_bin = environment_value("NUVELTA_HELPER_AUDIO_BIN");
    search.target_triple = environment_value("NUVELTA_SIDECAR_TARGET_TRIPLE");
    std::error_code ec;
    // The link names the binary of this very process. If it cannot be read, `current_exe` stays
    // empty and the search ends as not found.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) search.current_exe = std::move(exe);
    search.dev_binaries_dir = kDevBinariesDir;
    return search;
}

std::expected<std::filesystem::path, AudioSidecarError> locate_sidecar(
    const SidecarSearch& search) {
    const auto not_found =
        std::unexpected(AudioSidecarError::of(AudioSidecarError::Kind::NotFound));
    std::string triple(kDefaultTargetTriple);
    // A triple that is blank or not valid UTF-8 counts as unset and the default stays. Trimming
    // serves the test only; the value is used as it was given.
    if (search.target_triple && http::is_valid_utf8(*search.target_triple) &&
        !trim_unicode(*search.target_triple).empty()) {
        triple = *search.target_triple;
    }
    // The program's own path is required even when `audio_bin` is set, since this test comes
    // first.
    if (!search.current_exe) return not_found;
    // An explicit path that does not exist is no error: the search goes on in the usual places.
    if (search.audio_bin && path_exists(*search.audio_bin))
        return std::filesystem::path(*search.audio_bin);

    const std::string with_triple = std::string(kSidecarName) + "-" + triple;
    // The name with the triple is tried in all places next to the program before the plain name
    // gets its turn.
    const std::string names[] = {with_triple, std::string(kSidecarName)};
    // This rules out the empty path and a bare root, for which `parent_path` leads nowhere new.
    // `/a/b` passes; a bare `b` passes as well and has an empty parent, which then yields no
    // bundle folder.
    const auto has_parent = [](const std::filesystem::path& p) {
        return p.has_relative_path() || (!p.empty() && !p.has_root_path());
    };
    std::optional<std::filesystem::path> exe_dir, bundle_dir;
    if (has_parent(*search.current_exe)) exe_dir = search.current_exe->parent_path();
    if (exe_dir && has_parent(*exe_dir)) bundle_dir = exe_dir->parent_path();
    if (exe_dir) {
        for (const auto& name : names) {
            // For a program at `/X/Contents/MacOS/app` the order is `/X/Contents/MacOS`, then
            // `/X/Contents/Resources`, then `/X/Contents/MacOS` again by way of the bundle folder.
            // The last one matters when the program lies in a sibling folder.
            std::vector<std::filesystem::path> tries{*exe_dir / name};
            if (bundle_dir) {
                tries.push_back(*bundle_dir / "Resources" / name);
                tries.push_back(*bundle_dir / "MacOS" / name);
            }
            for (const auto& candidate : tries) {
                if (path_exists(candidate)) return candidate;
            }
        }
    }
    const auto dev_candidate = search.dev_binaries_dir / with_triple;
    // The development folder comes last and only under the name with the triple. An unset folder
    // must be ruled out, because joining a name to an empty path gives one relative to the working
    // directory.
    if (!search.dev_binaries_dir.empty() && path_exists(dev_candidate)) return dev_candidate;
    return not_found;
}

std::expected<ActiveSidecar, AudioSidecarError> start_sidecar(
    const std::string& recording_id, const std::filesystem::path& output_path,
    const std::string& title) {
    auto program = locate_sidecar(SidecarSearch::from_environment());
    if (!program) return std::unexpected(std::move(program.error()));
    return start_sidecar_program(*program, recording_id, output_path, title, kSidecarReadyTimeout);
}

std::expected<ActiveSidecar, AudioSidecarError> start_sidecar_program(
    const std::filesystem::path& program, const std::string& recording_id,
    const std::filesystem::path& output_path, const std::string& title,
    std::chrono::seconds ready_limit) {
    using Kind = AudioSidecarError::Kind;
    auto spawned = ChildProcess::spawn(program);
    if (!spawned) return std::unexpected(AudioSidecarError::io_error(spawned.error()));
    ChildProcess child = std::move(*spawned);
    // The three pipe ends are taken out of the child one by one, so that each can later be closed
    // or read on its own.
    auto input = child.take_stdin();
    if (!input) return std::unexpected(AudioSidecarError::of(Kind::MissingStdin));
    auto output = child.take_stdout();
    if (!output) return std::unexpected(AudioSidecarError::of(Kind::MissingStdout));
    auto error_end = child.take_stderr();
    if (!error_end) return std::unexpected(AudioSidecarError::of(Kind::MissingStderr));
    // Read from now on: a long trace line (a title of any length) never blocks the child.
    auto errors = OutputTail::start(std::move(*error_end));
    if (!errors) return std::unexpected(AudioSidecarError::io_error(errors.error()));

    std::string frame;
    // `dump` throws on invalid UTF-8. The path is converted beforehand because file names may hold
    // arbitrary bytes; the title goes in as given, and a bad one ends as a `Json` error.
    try {
        frame = nlohmann::ordered_json{
            {"mode", "mixed"},
            {"outputPath", http::to_valid_utf8(output_path.native())},
            {"title",
             title}}.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AudioSidecarError::with_detail(Kind::Json, e.what()));
    }
    if (auto sent = write_all(*input, frame); !sent) {
        return std::unexpected(AudioSidecarError::io_error(sent.error()));
    }
    // The line end completes the frame. The dump itself is a single line, since line breaks inside
    // the title or the path are escaped.
    if (auto sent = write_all(*input, "\n"); !sent) {
        return std::unexpected(AudioSidecarError::io_error(sent.error()));
    }

    // The reader is given away and returned together with the line, so that the later stop can
    // read on from the same buffer.
    auto ready = read_next_frame_with_timeout(BufferedReader(std::move(*output)), ready_limit);
    if (!ready) {
        return std::unexpected(
            finish_failed_start(std::move(child), std::move(*errors), std::move(ready.error())));
    }
    auto& [reader, line] = *ready;
    // No line at all means that stdout ended before the child said anything, which differs from a
    // line that does not parse.
    if (!line) {
        return std::unexpected(finish_failed_start(std::move(child), std::move(*errors),
                                                   AudioSidecarError::of(Kind::ReadyNotConfirmed)));
    }
    if (auto parsed = parse_ready_frame(*line); !parsed) {
        return std::unexpected(finish_failed_start(
            std::move(child), std::move(*errors),
            AudioSidecarError::with_detail(Kind::InvalidReadyFrame, parsed.error().text())));
    }
    return ActiveSidecar{recording_id,      output_path,       std::move(child),
                         std::move(*input), std::move(reader), std::move(*errors)};
}

std::expected<std::optional<std::string>, AudioSidecarError> read_next_frame(
    BufferedReader& reader) {
    std::string line;
    for (;;) {
        line.clear();
        auto got = reader.read_line(line);
        if (!got) return std::unexpected(AudioSidecarError::io_error(got.error()));
        // Zero bytes mean the end of the stream, which is reported as an empty optional and not as
        // an error. A blank line still has its line end, so it is skipped and the loop reads on.
        if (*got == 0) return std::optional<std::string>{};
        auto trimmed = trim_unicode(line);
        if (!trimmed.empty()) return std::optional<std::string>(std::move(trimmed));
    }
}

std::expected<FrameRead, AudioSidecarError> read_next_frame_with_timeout(
    BufferedReader reader, std::chrono::seconds limit) {
    // A read on the pipe has no time limit of its own, so it runs on a detached thread while this
    // one waits. The channel is shared because either side may finish last.
    auto channel = std::make_shared<FrameChannel>();
    try {
        std::thread(frame_reader_thread, std::move(reader), channel).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(AudioSidecarError::io_error(e.code()));
    }
    std::unique_lock lock(channel->mutex);
    // The predicate covers an answer that came before the wait began as well as wake-ups without a
    // cause.
    const bool answered = channel->changed.wait_for(
        lock, limit, [&] { return channel->message.has_value() || channel->sender_done; });
    if (!answered) {
        // Set under the lock, so the thread finds either a receiver still waiting or none, and a
        // late frame is dropped. The thread itself stays blocked in its read until the child's end
        // of the pipe closes, which the kill in `finish_failed_start` normally brings about.
        channel->receiver_gone = true;
        return std::unexpected(
            AudioSidecarError::timeout(static_cast<std::uint64_t>(limit.count())));
    }
    // The thread finished without a message, which happens when an exception cut its read short.
    if (!channel->message) {
        return std::unexpected(AudioSidecarError::of(AudioSidecarError::Kind::ReadyNotConfirmed));
    }
    return std::move(*channel->message);
}

std::expected<ReadyPayload, ReadyFrameParseError> parse_ready_frame(std::string_view line) {
    auto payload = decode_ready_payload(line);
    if (!payload) {
        return std::unexpected(
            ReadyFrameParseError{ReadyFrameParseError::Kind::Decode, std::move(payload.error())});
    }
    // The comparison is exact, including case. The text that came instead goes into the error.
    if (payload->status != "ready") {
        return std::unexpected(
            ReadyFrameParseError{ReadyFrameParseError::Kind::UnexpectedStatus, payload->status});
    }
    return std::move(*payload);
}

std::expected<ReadyPayload, std::string> decode_ready_payload(std::string_view line) {
    // The line is parsed twice: this check refuses anything but one lone object, with a position
    // in its message, and the schema then reads the fields.
    if (auto fault = not_a_single_object(line, "ReadyPayload")) {
        return std::unexpected(std::move(*fault));
    }
    auto payload = kReadyPayload.read_json(line);
    if (!payload) return std::unexpected(std::move(payload.error().text));
    return std::move(*payload);
}

std::expected<StopResultPayload, std::string> decode_stop_result_payload(std::string_view line) {
    using JsonKind = http::JsonValue::Kind;
    if (auto fault = not_a_single_object(line, "StopResultPayload")) {
        return std::unexpected(std::move(*fault));
    }
    // The same line was parsed without error in the check above, so the result can be used without
    // testing it again.
    const auto parsed = http::parse_json_value(line);
    const auto at = [&](std::size_t offset) { return http::json_position(line, offset); };
    StopResultPayload payload;
    bool seen_duration = false, seen_size = false, seen_error = false;
    for (const auto& member : parsed->members) {
        const bool is_duration = member.key == "durationSeconds";
        const bool is_error = member.key == "error";
        // Unknown members are skipped, so the child may add fields without breaking this reader.
        if (!is_duration && !is_error && member.key != "sizeBytes") continue;
        // The key is one of the three known ones here, so the last choice stands for `sizeBytes`.
        // A second occurrence is refused instead of letting the later value win.
        bool& seen = is_duration ? seen_duration : is_error ? seen_error : seen_size;
        if (seen)
            return std::unexpected("duplicate field `" + member.key + "`" + at(member.key_end));
        seen = true;
        const auto& value = member.value;
        // Builds one message shape for all fields. A `durationSeconds` of "5" in quotes reads:
        // invalid type: string "5", expected f64, followed by the position.
        const auto invalid = [&](std::string_view problem, std::string_view expected) {
            return std::unexpected("invalid " + std::string(problem) + ": " + describe_json(value) +
                                   ", expected " + std::string(expected) + at(value.end));
        };
        const std::string& text = value.text;
        if (is_error) {
            if (value.kind != JsonKind::String) return invalid("type", "a string");
            payload.error = text;
        } else if (is_duration) {
            if (value.kind != JsonKind::Number) return invalid("type", "f64");
            // The JSON parser has already accepted the text as a number, so the range is what can
            // still go wrong.
            const auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), payload.duration_seconds);
            // Beyond the range of a double: too small a magnitude reads as 0, too large as the
            // nearest infinity.
            if (ec == std::errc::result_out_of_range) {
                // `from_chars` reports the same error at both ends of the range and leaves the
                // target unchanged, so `below_one` tells them apart. `1e-400` becomes 0 and
                // `-1e400` negative infinity; the sign is kept in both cases.
                const double sign = text.front() == '-' ? -1.0 : 1.0;
                payload.duration_seconds =
                    below_one(text) ? sign * 0.0 : sign * std::numeric_limits<double>::infinity();
            }
        } else {
            // Whole numbers in another spelling, such as `12.0` or `1e3`, are refused as the wrong
            // type.
            const bool integer =
                value.kind == JsonKind::Number && text.find_first_of(".eE") == std::string::npos;
            if (!integer) return invalid("type", "u64");
            const auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), payload.size_bytes);
            // An integer that does not fit, such as `-1` or one beyond 64 bits, has the right type
            // but a wrong value, hence the other wording.
            if (ec != std::errc{}) return invalid("value", "u64");
        }
    }
    // The two required fields are checked only now because members may come in any order. If both
    // are absent, the duration is the one named; `error` may be left out.
    if (!seen_duration) return std::unexpected("missing field `durationSeconds`" + at(parsed->end));
    if (!seen_size) return std::unexpected("missing field `sizeBytes`" + at(parsed->end));
    return payload;
}

AudioSidecarError finish_failed_start(ChildProcess child, OutputTail stderr,
                                      AudioSidecarError cause) {
    // The child has to be gone before stderr is finished, so that the collected text includes its
    // last words.
    auto exited = child.try_wait();
    if (!exited) return AudioSidecarError::io_error(exited.error());
    // The kill is followed by a wait, which collects the exit status so that no zombie process is
    // left behind.
    if (!*exited) {
        (void)child.kill();
        (void)child.wait();
    }
    auto text = stderr.finish();
    if (!text) return AudioSidecarError::io_error(text.error());
    auto detail = trim_unicode(*text);
    // Without any output on stderr there is nothing to add, and the original cause stands.
    if (detail.empty()) return cause;
    // A timeout keeps its kind and gains the last line of stderr as the step the child had
    // reached. Any other cause gives way to `ExitedBeforeReady` with the whole text.
    if (cause.kind == AudioSidecarError::Kind::ReadyTimeout) {
        return AudioSidecarError::timeout_with_step(
            cause.seconds, last_non_empty_line(detail).value_or(std::string(kNoDetail)));
    }
    return AudioSidecarError::with_detail(AudioSidecarError::Kind::ExitedBeforeReady, detail);
}

std::expected<SidecarStopResult, AudioSidecarError> stop_sidecar(ActiveSidecar sidecar) {
    return stop_sidecar_within(std::move(sidecar), std::nullopt);
}

std::expected<SidecarStopResult, AudioSidecarError> stop_sidecar_within(
    ActiveSidecar sidecar, std::optional<std::chrono::milliseconds> limit) {
    using Kind = AudioSidecarError::Kind;
    // Each part is moved out of `sidecar` as it is needed. An input that is already gone means
    // that the sidecar cannot be asked to stop.
    auto input = std::exchange(sidecar.stdin, std::nullopt);
    if (!input) return std::unexpected(AudioSidecarError::of(Kind::StopNotReady));
    // A failed write is remembered and not returned yet, because the child still has to be waited
    // for. It also cuts the waiting time to three seconds at most: a limit of ten becomes three, a
    // limit of one stays, and no limit becomes three.
    auto sent = write_all(*input, kStopLine);
    // Closing the pipe right after the line gives the child an end of input as well.
    input.reset();

    auto child = std::exchange(sidecar.child, std::nullopt);
    if (!child) return std::unexpected(AudioSidecarError::of(Kind::StopNotReady));
    auto output = std::exchange(sidecar.stdout, std::nullopt);
    if (!output) return std::unexpected(AudioSidecarError::of(Kind::MissingStdout));
    auto errors = std::exchange(sidecar.stderr, std::nullopt);
    if (!errors) return std::unexpected(AudioSidecarError::of(Kind::MissingStderr));

    // A child that could not be told to stop has either died (its file is then what it holds)
    // or closed its input while it still runs: it gets a few seconds before it is killed.
    if (!sent) limit = std::min(limit.value_or(kStopAfterFailedWrite), kStopAfterFailedWrite);
    // This start value is a placeholder; one of the two branches below replaces it or returns.
    std::expected<ExitStatus, std::error_code> status = std::unexpected(std::error_code{});
    if (limit) {
        auto exited = child->wait_for(*limit);
        if (!exited) return std::unexpected(AudioSidecarError::io_error(exited.error()));
        // The time is up: the child is killed and collected. The earlier write error takes
        // precedence over the time-out, because it explains why the child never stopped.
        if (!*exited) {
            (void)child->kill();
            (void)child->wait();
            if (!sent) return std::unexpected(AudioSidecarError::io_error(sent.error()));
            return std::unexpected(
                AudioSidecarError::io_error(std::make_error_code(std::errc::timed_out)));
        }
        status = **exited;
    } else {
        // Without a limit the wait lasts as long as the child needs to finish its file.
        status = child->wait();
    }
    if (!status) return std::unexpected(AudioSidecarError::io_error(status.error()));
    auto error_text = errors->finish();
    // The child has ended by itself, but the stop line never reached it. The write error is
    // returned, and its stdout is not read.
    if (!sent) return std::unexpected(AudioSidecarError::io_error(sent.error()));
    if (!error_text) return std::unexpected(AudioSidecarError::io_error(error_text.error()));

    // This is the reader that delivered the ready line, so whatever it had buffered beyond that
    // line is included.
    auto rest = read_pipe_to_string(std::move(*output));
    // A failure after a partial capture: its stop result names it and the file stays valid.
    const auto reported = [&]() -> std::optional<StopResultPayload> {
        // Problems with reading or decoding are passed over in this lambda. They are reported
        // further down if the child exited with success.
        if (!rest) return std::nullopt;
        const auto line = last_non_empty_line(*rest);
        if (!line) return std::nullopt;
        auto payload = decode_stop_result_payload(*line);
        if (!payload || !payload->error) return std::nullopt;
        return std::move(*payload);
    }();
    // Tested before the exit status, because an error the child names itself says more than an
    // exit code. The kept duration tells the caller how much audio was captured before the
    // failure.
    if (reported) {
        auto failure = AudioSidecarError::with_detail(Kind::ExitedBeforeReady,
                                                      sidecar_error_output(*reported->error));
        failure.kept_duration_seconds = rounded_duration_seconds(reported->duration_seconds);
        return std::unexpected(std::move(failure));
    }
    // The child failed without naming an error in its result, so its stderr has to serve as the
    // explanation.
    if (!status->success()) {
        return std::unexpected(AudioSidecarError::with_detail(Kind::ExitedBeforeReady,
                                                              sidecar_error_output(*error_text)));
    }
    if (!rest) return std::unexpected(std::move(rest.error()));
    // Only the last line with content counts as the result, so other output before it does no
    // harm.
    const auto line = last_non_empty_line(*rest);
    if (!line) return std::unexpected(AudioSidecarError::of(Kind::InvalidStopResult));
    auto payload = decode_stop_result_payload(*line);
    if (!payload) {
        return std::unexpected(AudioSidecarError::with_detail(Kind::Json, payload.error()));
    }
    // The path is the one the recording was started with; the child's answer supplies only the
    // duration and the size.
    return SidecarStopResult{http::to_valid_utf8(sidecar.output_path.native()),
                             rounded_duration_seconds(payload->duration_seconds),
                             payload->size_bytes};
}

std::expected<void, AudioSidecarError> terminate_sidecar(ActiveSidecar sidecar) {
    // The pipes are closed without a stop line or any reading, because the result is not wanted
    // here.
    sidecar.stdin.reset();
    sidecar.stdout.reset();
    sidecar.stderr.reset();
    if (!sidecar.child) return {};
    auto exited = sidecar.child->try_wait();
    if (!exited) return std::unexpected(AudioSidecarError::io_error(exited.error()));
    if (*exited) return {};
    if (auto killed = sidecar.child->kill(); !killed) {
        // This one error from `kill` is tolerated, and the child is still waited for below.
        if (killed.error() != std::errc::invalid_argument) {
            return std::unexpected(AudioSidecarError::io_error(killed.error()));
        }
    }
    (void)sidecar.child->wait();
    return {};
}

std::optional<std::string> last_non_empty_line(std::string_view text) {
    // Works from the end of the text, one line per round. With "a\nb\n\n" the first round finds an
    // empty line and keeps "a\nb\n", and the second returns "b". Each round shortens `text`, so
    // the loop ends even when all lines are blank.
    while (!text.empty()) {
        std::string_view piece = text;
        if (piece.back() == '\n') piece.remove_suffix(1);
        const std::size_t lf = piece.rfind('\n');
        const std::size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view line = piece.substr(begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto trimmed = trim_unicode(line);
        if (!trimmed.empty()) return trimmed;
        text = text.substr(0, begin);
    }
    return std::nullopt;
}

std::expected<std::string, AudioSidecarError> read_pipe_to_string(UniqueFd pipe) {
    auto bytes = read_to_end(pipe);
    if (!bytes) return std::unexpected(AudioSidecarError::io_error(bytes.error()));
    // The check covers the output as a whole: a single invalid byte makes all of it an error.
    if (!http::is_valid_utf8(*bytes)) {
        return std::unexpected(
            AudioSidecarError::io_error(make_error_code(StreamErrc::invalid_utf8)));
    }
    return std::move(*bytes);
}

std::expected<std::string, AudioSidecarError> read_pipe_to_string(BufferedReader reader) {
    auto text = reader.read_to_string();
    if (!text) return std::unexpected(AudioSidecarError::io_error(text.error()));
    return std::move(*text);
}

std::string sidecar_error_output(std::string_view text) {
    auto trimmed = trim_unicode(text);
    // Callers put this text into a message, so blank output becomes a fixed phrase instead of
    // nothing.
    return trimmed.empty() ? std::string(kNoDetail) : trimmed;
}

std::uint64_t rounded_duration_seconds(double seconds) {
    // NaN compares false with everything and would slip through the second test, so it has one of
    // its own. Negative durations become 0 too.
    if (std::isnan(seconds) || seconds <= 0) return 0;
    // Halves are rounded away from zero: 2.5 gives 3, and 0.4 gives 0.
    const double rounded = std::round(seconds);
    // The literal is two to the power of 64, the first value that no longer fits. Converting such
    // a double would be undefined behaviour, so it is capped here; infinity from the decoder ends
    // up here as well.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::optional<KeptAudio> read_kept_audio(const std::filesystem::path& path) {
    // Opened for writing too, because the header and the length may be corrected below. A file
    // that may only be read therefore yields nothing.
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat info {};
    // The open descriptor is examined and not the path, so the answer belongs to the very file
    // that is read below.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto length = static_cast<std::uint64_t>(info.st_size);
    // A file no longer than its header holds no audio. Passing this test also means that the
    // subtraction below cannot wrap around.
    if (length <= kWaveHeaderSize) return std::nullopt;

    WaveHeader header;
    std::uint32_t byte_rate = kWaveByteRate;
    std::uint64_t data = length - kWaveHeaderSize;
    // If the header is cut short or cannot be interpreted, `fields` stays empty. The file is then
    // left as it is, and the duration is estimated from its length with the default byte rate.
    const auto fields =
        ::pread(file.get(), header.data(), header.size(), 0) == ssize_t(header.size())
            ? read_wave_header(header)
            : std::nullopt;
    if (fields) {
        // A rate of 0 in the header would lead to a division by zero at the end, so the default
        // stays in that case.
        if (fields->byte_rate != 0) byte_rate = fields->byte_rate;
        const std::uint64_t block =
            fields->block_align != 0 ? fields->block_align : kWaveBytesPerFrame;
        // Drops a last frame that was written only in part: with a block of 4 bytes, 1003 bytes of
        // data become 1000.
        data -= data % block;
        if (data == 0) return std::nullopt;
        // Bring a header that still declares what an unfinished file had up to date.
        if (fields->sizes != WaveSizes::for_data(data) || kWaveHeaderSize + data != length) {
            (void)write_wave_sizes(file.get(), data);
            // The file is shortened only if a partial frame was dropped above. The new sizes are
            // already in the header by then.
            if (kWaveHeaderSize + data != length) {
                (void)::ftruncate(file.get(), static_cast<off_t>(kWaveHeaderSize + data));
            }
            (void)::fsync(file.get());
        }
    }
    // The size includes the header, and the duration comes from the data alone: 480000 bytes at
    // 192000 bytes per second are 2.5 seconds, which is rounded to 3.
    return KeptAudio{kWaveHeaderSize + data,
                     rounded_duration_seconds(double(data) / double(byte_rate))};
}
