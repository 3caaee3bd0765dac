#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "unique_fd.h"
#include "write_all.h"

/// Error codes of our own stream handling.
enum class StreamErrc { invalid_utf8 = 1 };
const std::error_category& stream_category();
inline std::error_code make_error_code(StreamErrc e) {
    return {static_cast<int>(e), stream_category()};
}
template <>
struct std::is_error_code_enum<StreamErrc> : std::true_type {};

/// Reads `fd` to its end.
std::expected<std::string, std::error_code> read_to_end(const UniqueFd& fd);

/// A reader with its own buffer over a pipe end, for line-at-a-time reading.
class BufferedReader {
  public:
    static constexpr std::size_t kCapacity = 8192;

    explicit BufferedReader(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kCapacity); }

    /// Appends the next line (through its LF, or up to the end) to `line` and returns the number
    /// of bytes read, 0 at the end. Bytes that are not UTF-8 give `StreamErrc::invalid_utf8` and
    /// are dropped.
    std::expected<std::size_t, std::error_code> read_line(std::string& line);
    /// As `read_line`, but waits for bytes only until `deadline`: `std::errc::timed_out` when it
    /// passes first, and the bytes of the line read so far are dropped.
    std::expected<std::size_t, std::error_code> read_line_until(
        std::string& line, std::chrono::steady_clock::time_point deadline);
    /// The buffered bytes, then the rest of the stream, as UTF-8 text.
    std::expected<std::string, std::error_code> read_to_string();

  private:
    /// When a wait gives up; none waits as long as it takes.
    using WaitLimit = std::optional<std::chrono::steady_clock::time_point>;
    std::expected<std::size_t, std::error_code> read_line_by(std::string& line, WaitLimit deadline);
    std::expected<bool, std::error_code> fill(WaitLimit deadline);

    UniqueFd fd_;
    std::string buffer_;
    std::size_t position_ = 0;
};

/// Reads a pipe end to its end on a thread of its own while the child runs, so the child never
/// blocks on a full pipe, whatever it writes. Keeps only the last `keep` bytes, cut at a line start
/// where the kept part holds one (else at a character start).
class OutputTail {
  public:
    static constexpr std::size_t kDefaultKeep = 64 * 1024;

    static std::expected<OutputTail, std::error_code> start(UniqueFd fd,
                                                            std::size_t keep = kDefaultKeep);
    OutputTail(OutputTail&&) noexcept = default;
    OutputTail& operator=(OutputTail&&) noexcept = default;
    /// The reading thread goes on alone until the end of the stream.
    ~OutputTail();

    /// Waits for the end of the stream and gives the kept text; the read error, or
    /// `StreamErrc::invalid_utf8` when any byte read was not UTF-8.
    std::expected<std::string, std::error_code> finish();

    struct Shared;

  private:
    explicit OutputTail(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

/// How a child ended, as `waitpid` reports it.
struct ExitStatus {
    int raw = 0;
    /// Exit code 0 (a signal death is no success).
    bool success() const;
    std::string text() const;
};

/// How `ChildProcess::spawn` starts a child, beyond its program and arguments.
struct SpawnOptions {
    /// Standard input from the null device rather than a pipe (no `take_stdin`).
    bool stdin_from_null = false;
    /// The child's working directory; the caller's when none.
    std::optional<std::filesystem::path> working_directory;
    /// A program name without a slash is looked up in PATH.
    bool search_path = false;
};

/// A child process with its three standard streams piped. Every descriptor we open is
/// close-on-exec, so no other child inherits them. Dropping a child that was never reaped does not
/// kill it: a background waiter reaps it when it exits, so no child is left a zombie.
class ChildProcess {
  public:
    /// Starts `program` (no PATH search) with `args`, inheriting environment and working
    /// directory, with the default signal mask and dispositions; `options` change the first.
    static std::expected<ChildProcess, std::error_code> spawn(
        const std::filesystem::path& program, const std::vector<std::string>& args = {},
        const SpawnOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    /// The pipe ends; each can be taken once.
    std::optional<UniqueFd> take_stdin() { return take(stdin_); }
    std::optional<UniqueFd> take_stdout() { return take(stdout_); }
    std::optional<UniqueFd> take_stderr() { return take(stderr_); }

    /// The exit status if the child has exited (it is then reaped), else nothing. Never blocks.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    /// Waits for the child's exit and reaps it; later calls return the same status.
    std::expected<ExitStatus, std::error_code> wait();
    /// As `wait`, but gives nothing once `limit` has passed with the child still running.
    std::expected<std::optional<ExitStatus>, std::error_code> wait_for(
        std::chrono::milliseconds limit);
    /// A descriptor that becomes readable once the child has exited (for an event loop to wait
    /// on; `try_wait` then reaps it), or none where the system has no such descriptors.
    std::optional<UniqueFd> exit_descriptor() const;
    /// SIGKILL. A child already reaped gives `std::errc::invalid_argument`.
    std::expected<void, std::error_code> kill();

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    static std::optional<UniqueFd> take(std::optional<UniqueFd>& slot) {
        return std::exchange(slot, std::nullopt);
    }

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::optional<UniqueFd> stdin_, stdout_, stderr_;
};
