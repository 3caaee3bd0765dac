/*
 * Starts child programs with piped streams, reads those streams and follows a child to its exit.
 * `spawn` creates the pipes and leaves the parent's ends in the `ChildProcess`. A stream can be
 * read line by line through a `BufferedReader`, or given to an `OutputTail`, whose thread drains
 * it and keeps the last part. The exit status is stored when a wait first collects it, and later
 * waits answer from that copy. Failures come back as `std::error_code`, invalid UTF-8 included.
 */
#include "os/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "text.h"

extern char** environ;

namespace {

// Reads `errno`, so it must be called before any other call that could overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

class StreamCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "stream"; }
    // The code is ignored: every value in this category gives the same text.
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

/// read(2), retried on EINTR.
ssize_t read_some(int fd, char* into, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, into, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

const std::error_category& stream_category() {
    // Error categories are compared by address, so a single static instance has to serve the whole
    // program.
    static const StreamCategory category;
    return category;
}

std::expected<std::string, std::error_code> read_to_end(const UniqueFd& fd) {
    std::string out;
    char chunk[8192];
    for (;;) {
        const ssize_t got = read_some(fd.get(), chunk, sizeof chunk);
        if (got < 0) return std::unexpected(last_error());
        // A read of zero bytes means every write end of the pipe is closed. An error before that
        // discards what was collected.
        if (got == 0) return out;
        out.append(chunk, static_cast<std::size_t>(got));
    }
}

namespace {

/// Waits until `fd` can be read without blocking (bytes, its end or an error), or `deadline`.
std::expected<void, std::error_code> wait_readable(int fd,
                                                   std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as timed out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        pollfd readable{fd, POLLIN, 0};
        // `poll` takes an int of milliseconds, so a long wait is cut into steps of at most a
        // minute and the loop works out the rest. A timeout or a signal just goes round again.
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    }
}

}  // namespace

std::expected<bool, std::error_code> BufferedReader::fill(WaitLimit deadline) {
    // Bytes still unread are used up first, so the deadline matters only when a new read is
    // needed. The result is false at the end of the stream.
    if (position_ < buffer_.size()) return true;
    if (deadline) {
        if (auto readable = wait_readable(fd_.get(), *deadline); !readable)
            return std::unexpected(readable.error());
    }
    // Grown to full capacity to receive the read, then cut to the bytes that arrived. On failure
    // it is emptied, so the filler is not taken for input.
    buffer_.resize(kCapacity);
    position_ = 0;
    const ssize_t got = read_some(fd_.get(), buffer_.data(), kCapacity);
    if (got < 0) {
        buffer_.clear();
        return std::unexpected(last_error());
    }
    buffer_.resize(static_cast<std::size_t>(got));
    return got > 0;
}

std::expected<std::size_t, std::error_code> BufferedReader::read_line(std::string& line) {
    return read_line_by(line, std::nullopt);
}

std::expected<std::size_t, std::error_code> BufferedReader::read_line_until(
    std::string& line, std::chrono::steady_clock::time_point deadline) {
    return read_line_by(line, deadline);
}

std::expected<std::size_t, std::error_code> BufferedReader::read_line_by(std::string& line,
                                                                         WaitLimit deadline) {
    // Collected apart from `line`, so an error leaves the caller's string unchanged.
    std::string read;
    for (;;) {
        auto more = fill(deadline);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const std::string_view available = std::string_view(buffer_).substr(position_);
        const std::size_t lf = available.find('\n');
        // The newline belongs to the line. With "ab\ncd" buffered, `lf` is 2 and `take` is 3: the
        // call returns 3 and "cd" stays for the next one. A last line without newline is returned
        // as it is, and 0 means the end.
        const std::size_t take = lf == std::string_view::npos ? available.size() : lf + 1;
        read.append(available.substr(0, take));
        position_ += take;
        if (lf != std::string_view::npos) break;
    }
    // Checked on the whole line, because a character may be split between two fills.
    if (!is_valid_utf8(read)) return std::unexpected(make_error_code(StreamErrc::invalid_utf8));
    line += read;
    return read.size();
}

std::expected<std::string, std::error_code> BufferedReader::read_to_string() {
    // Starts with what earlier line reads left in the buffer, so changing from lines to the whole
    // rest loses nothing.
    std::string out = buffer_.substr(position_);
    buffer_.clear();
    position_ = 0;
    auto rest = read_to_end(fd_);
    if (!rest) return std::unexpected(rest.error());
    out += *rest;
    if (!is_valid_utf8(out)) return std::unexpected(make_error_code(StreamErrc::invalid_utf8));
    return out;
}

/// Everything the reading thread and the owner of an `OutputTail` share.
struct OutputTail::Shared {
    // Guards the fields below while the thread runs; `keep` is set before it starts.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::error_code error;
    bool invalid_utf8 = false;
    std::string kept;
    std::size_t keep = 0;
};

namespace {

/// Drops the front of `kept` down to `keep` bytes, at a line start if the rest holds one.
void keep_tail(std::string& kept, std::size_t keep) {
    if (kept.size() <= keep) return;
    std::size_t cut = kept.size() - keep;
    // Searching from one byte before the cut keeps a line that starts exactly there. For
    // "ab\ncd\nef" and `keep` 5, the cut is 3, the newline at 2 is found and "cd\nef" stays; with
    // `keep` 4, the cut moves from 4 to 6 and "ef" stays.
    const std::size_t lf = kept.find('\n', cut == 0 ? 0 : cut - 1);
    if (lf != std::string::npos && lf + 1 < kept.size()) {
        cut = lf + 1;
    } else {
        // No newline with text after it: cut inside the line, but not inside a character.
        cut = character_start_at_or_after(kept, cut);
    }
    kept.erase(0, cut);
}

void read_tail(UniqueFd fd, const std::shared_ptr<OutputTail::Shared>& shared) {
    std::string unfinished;  // the start of a character split between two reads
    char chunk[8192];
    std::error_code error;
    bool invalid = false;
    for (;;) {
        const ssize_t got = read_some(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            error = last_error();
            break;
        }
        if (got == 0) {
            // Bytes left over at the end are a character that was never completed.
            invalid = invalid || !unfinished.empty();
            break;
        }
        unfinished.append(chunk, static_cast<std::size_t>(got));
        const std::size_t complete = complete_utf8_prefix(unfinished);
        const std::string_view text = std::string_view(unfinished).substr(0, complete);
        // Invalid text is only noted and reading goes on, so the child does not block on a full
        // pipe.
        invalid = invalid || !is_valid_utf8(text);
        {
            // Held just for the update, not during the blocking read.
            std::lock_guard lock(shared->mutex);
            shared->kept.append(text);
            keep_tail(shared->kept, shared->keep);
        }
        unfinished.erase(0, complete);
    }
    std::lock_guard lock(shared->mutex);
    shared->error = error;
    shared->invalid_utf8 = invalid;
    shared->done = true;
    shared->ended.notify_all();
}

}  // namespace

std::expected<OutputTail, std::error_code> OutputTail::start(UniqueFd fd, std::size_t keep) {
    auto shared = std::make_shared<Shared>();
    shared->keep = keep;
    try {
        // The detached thread has its own reference to the shared state, so it can go on draining
        // after the `OutputTail` is gone.
        std::thread(read_tail, std::move(fd), shared).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return OutputTail(std::move(shared));
}

OutputTail::~OutputTail() = default;

std::expected<std::string, std::error_code> OutputTail::finish() {
    std::unique_lock lock(shared_->mutex);
    // Blocks until the stream ends, which can be later than the child's exit if another process
    // still holds the write end.
    shared_->ended.wait(lock, [&] { return shared_->done; });
    if (shared_->error) return std::unexpected(shared_->error);
    if (shared_->invalid_utf8) return std::unexpected(make_error_code(StreamErrc::invalid_utf8));
    // Moves the text out, so a second call returns an empty string.
    return std::exchange(shared_->kept, {});
}

// A child ended by a signal has no exit code and does not count as success.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::text() const {
    // A raw status of 256 reads "exit status: 1", and a raw 9 reads "signal: 9".
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return "signal: " + std::to_string(WTERMSIG(raw));
    return "wait status: " + std::to_string(raw);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const SpawnOptions& options) {
    int in[2], out[2], err[2];
    UniqueFd in_read, in_write;
    if (!options.stdin_from_null) {
        // Close-on-exec keeps these descriptors out of other programs started at the same time
        // from another thread.
        if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(last_error());
        in_read = UniqueFd(in[0]);
        in_write = UniqueFd(in[1]);
    }
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(last_error());
    UniqueFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(last_error());
    UniqueFd err_read(err[0]), err_write(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.working_directory) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
    }
    if (options.stdin_from_null) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    }
    // The copies made by dup2 lack the close-on-exec flag, so they survive into the program. They
    // must come before the closing step below, which removes their sources.
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    // Sockets the run time opened without close-on-exec (the API's listener among them) must not
    // reach the child: it would keep port 5201 taken after the helper is gone.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // Threads of the run time block every signal; the child starts with none blocked and with
    // the default dispositions.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer to the strings in `argv_text`, which must not grow or change until the
    // spawn call returns.
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const auto start = options.search_path ? ::posix_spawnp : ::posix_spawn;
    const int result = start(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The spawn functions return the error number instead of setting `errno`.
    if (result != 0) return std::unexpected(std::error_code(result, std::generic_category()));

    ChildProcess child(pid);
    if (in_write) child.stdin_ = std::move(in_write);
    // The parent keeps just its own ends. The child's ends go when this function returns; a write
    // end left open here would keep readers from seeing the end of the output.
    child.stdout_ = std::move(out_read);
    child.stderr_ = std::move(err_read);
    return child;
}

// Leaves -1 behind, so the destructor of the moved-from object has nothing to reap.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

ChildProcess::~ChildProcess() {
    if (pid_ < 0 || status_) return;
    // The pipes close first (members), so a well-behaved child sees the end of its input.
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    int raw;
    // Zero means the child is still running. It is not killed; a detached thread waits for it, so
    // that it does not remain a zombie.
    if (::waitpid(pid_, &raw, WNOHANG) != 0) return;
    try {
        std::thread([pid = pid_] {
            int ignored;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped until the program ends.
    }
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
    // A child can be reaped once; after that its pid may be reused, so the stored status answers.
    if (status_) return status_;
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    // An empty optional means still running, as opposed to an error.
    if (got == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus{raw};
    return status_;
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
    if (status_) return *status_;
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    status_ = ExitStatus{raw};
    return *status_;
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::wait_for(
    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child that has already exited is answered here, without opening a descriptor.
    auto exited = try_wait();
    if (!exited || *exited) return exited;
    // A pidfd wakes us the moment the child exits; without one, look every 10 ms.
    const auto owned = exit_descriptor();
    for (;;) {
        // Checked before the time left, so an exit seen right at the deadline is still reported.
        // When time runs out, the result is empty and the child goes on running.
        exited = try_wait();
        if (!exited || *exited) return exited;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<ExitStatus>{};
        if (owned) {
            pollfd ready{owned->get(), POLLIN, 0};
            (void)::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

std::optional<UniqueFd> ChildProcess::exit_descriptor() const {
    if (pid_ < 0 || status_) return std::nullopt;
    // The child is not reaped yet, so the pid still names it, even if it has already exited. Where
    // the call fails, the caller falls back to sleeping between checks.
    UniqueFd descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!descriptor) return std::nullopt;
    return descriptor;
}

std::expected<void, std::error_code> ChildProcess::kill() {
    // After reaping, the pid may belong to another process, so no signal is sent. A successful
    // kill does not collect the status; a wait still has to.
    if (status_) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(last_error());
    return {};
}
