// The agent program: finding it, starting it, echoing its output and noticing its exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "codex_service/codex_service.h"
#include "codex_service/output_echo.h"
#include "http/text_codec.h"
#include "pairing.h"

// Finds the agent program, runs it with its output on pipes, and turns its exit into failures for
// those still waiting on it. resolve_codex_command chooses the program, and
// start_process_if_needed spawns it and then leaves three detached coroutines running: one
// log_stream for each output pipe and a watcher that reaps the child and calls
// handle_process_exit. They meet in the service's shared state, which is touched under its lock;
// the lock is released before spawning and before waiting callers are answered.
extern char** environ;

namespace asio = boost::asio;

namespace {

constexpr const char* kTriedCommand = ". Comando probado: ";
constexpr const char* kExitedBeforeReply = "Codex termino antes de responder.";
constexpr const char* kExitedBeforeAnswer = "Codex termino antes de completar la respuesta.";
constexpr const char* kEchoPrefix = "[codex] ";

// A variable that is set but empty gives an empty string, not nullopt. The value is copied because
// getenv's pointer may stop being valid when the environment changes.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// stat follows symbolic links, so a link such as those in node_modules/.bin counts as found when
// its target exists.
bool metadata_found(const std::filesystem::path& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0;
}

CodexCommand command_for(const std::string& program) { return {program, {}, program}; }

// The longest piece of a line that is echoed; a longer line is cut into pieces.
constexpr std::size_t kEchoLineLimit = 16 * 1024;

/// Echoes one output stream of the agent line by line with the "[codex] " prefix. The stream is
/// read to its end whatever it carries, so that the agent never writes into a closed pipe: a
/// line that is not UTF-8 is skipped, a long one is echoed in pieces, and a line the echo cannot
/// take is dropped there.
asio::awaitable<void> log_stream(asio::posix::stream_descriptor stream, bool to_stderr) {
    auto& echo = to_stderr ? OutputEcho::standard_error() : OutputEcho::standard_output();
    const auto emit = [&echo](std::string_view line, bool) {
        if (!http::is_valid_utf8(line)) return;
        std::string echoed;
        // The 9 is the 8 characters of the "[codex] " prefix plus the newline: a line of 5 bytes
        // needs 14.
        echoed.reserve(line.size() + 9);
        echoed.append(kEchoPrefix).append(line).push_back('\n');
        echo.push(std::move(echoed));
    };
    EchoLines lines(kEchoLineLimit);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        // as_tuple returns the error as a value, so the end of the stream leaves the loop instead
        // of throwing. On an error the length is 0, and the feed below gets an empty view.
        auto [error, length] = co_await stream.async_read_some(
            asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        lines.feed(std::string_view(chunk.data(), length), emit);
        if (error) break;
    }
    lines.finish(emit);
}

/// Waits until the child has exited and reaps it; also ends when waiting fails.
asio::awaitable<void> wait_for_exit(int pid) {
    auto executor = co_await asio::this_coro::executor;
    // A pidfd becomes readable when its process exits, so the wait needs no signal handler and no
    // thread. The call fails on kernels without pidfd_open, which leads to the polling below.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        asio::posix::stream_descriptor descriptor(executor, pidfd);
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
        int status = 0;
        // The readable pidfd means the child has already exited, so this waitpid collects its
        // status without a long block; a signal that interrupts it just repeats the call.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        co_return;
    }
    // Without process descriptors, look again every 100 ms.
    asio::steady_timer timer(executor);
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        // A result of 0 means that the child still runs, and EINTR that the call must be repeated.
        // The pid means it was reaped, and another failure, such as ECHILD, means there is nothing
        // left to wait for.
        if (reaped != 0 && !(reaped < 0 && errno == EINTR)) co_return;
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> codex_exit_watcher(std::shared_ptr<CodexChildProcess> child,
                                         CodexService service) {
    {
        // The child's lock is held for as long as the process runs, so other takers of it wait
        // until the exit. It is released before the service is told.
        auto child_guard = co_await child->lock.lock();
        co_await wait_for_exit(child->pid);
    }
    co_await service.handle_process_exit();
}

// Owns the two ends of a pipe, with -1 for an end it does not hold. The destructor closes what is
// left, which covers the early returns of spawn_agent and its caller. Pass it by reference, as a
// copy would close the same descriptors again.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Gives up ownership: for descriptor 7 it returns 7 and leaves -1, so the destructor skips
    // that end.
    static int release(int& fd) { return std::exchange(fd, -1); }
};

/// Starts the child with stdin from /dev/null and both output streams on pipes; its pid or the
/// error number.
std::expected<int, int> spawn_agent(const std::vector<std::string>& argv,
                                    const std::filesystem::path& cwd, Pipe& out, Pipe& err) {
    int fds[2];
    // O_CLOEXEC keeps the ends out of other programs started meanwhile. The child still gets its
    // output streams, because dup2 makes copies without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    out.read = fds[0], out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    err.read = fds[0], err.write = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added. The directory change also comes
    // before the exec, so a program given as a relative path with a slash is looked up from cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    // The agent outlives this program: it must not keep any of its sockets or files open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must outlive the spawn call. The cast is
    // there for the signature; posix_spawnp does not modify the arguments.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, and searches PATH when the
    // program name has no slash.
    const int result = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return std::unexpected(result);
    ::close(Pipe::release(out.write));
    ::close(Pipe::release(err.write));
    // The parent's write ends are closed by now. If one stayed open, the pipe would not reach its
    // end when the child exits, and log_stream would keep reading.
    return pid;
}

}  // namespace

CodexSearchInputs codex_search_inputs() {
    CodexSearchInputs inputs;
    // A value that is not UTF-8 is treated as unset, and the search goes on to the other places.
    if (auto bin = environment_text("CODEX_BIN"); bin && http::is_valid_utf8(*bin)) inputs.codex_bin = bin;
    std::error_code error;
    // The error_code form leaves current_dir unset, rather than throwing, when the working
    // directory has been removed, for example.
    if (auto cwd = std::filesystem::current_path(error); !error) inputs.current_dir = cwd;
    inputs.home = environment_text("HOME");
    inputs.path = environment_text("PATH");
    return inputs;
}

// A non-blank CODEX_BIN wins outright and is not checked for existence, so a wrong value shows up
// as a failed start. Otherwise the first existing candidate is taken, in the order the list is
// built: the project's node_modules, the two application folders, then PATH.
std::optional<CodexCommand> resolve_codex_command(const CodexSearchInputs& inputs) {
    if (inputs.codex_bin) {
        const auto trimmed = trim_unicode(*inputs.codex_bin);
        if (!trimmed.empty()) return command_for(std::string(trimmed));
    }
    std::vector<std::filesystem::path> candidates;
    if (inputs.current_dir) candidates.push_back(*inputs.current_dir / "node_modules" / ".bin" / "codex");
    candidates.emplace_back("/Applications/Codex.app/Contents/Resources/codex");
    if (inputs.home) {
        candidates.push_back(std::filesystem::path(*inputs.home) / "Applications" / "Codex.app" /
                             "Contents" / "Resources" / "codex");
    }
    if (inputs.path) {
        std::string_view entries = *inputs.path;
        for (;;) {
            const auto colon = entries.find(':');
            // For "/usr/bin:/bin" this adds "/usr/bin/codex" and then "/bin/codex". On the last
            // entry find gives npos, substr takes the rest, and the loop ends after adding it.
            candidates.push_back(std::filesystem::path(entries.substr(0, colon)) / "codex");
            if (colon == std::string_view::npos) break;
            entries.remove_prefix(colon + 1);
        }
    }
    for (const auto& candidate : candidates) {
        if (metadata_found(candidate)) return command_for(http::to_valid_utf8(candidate.native()));
    }
    return std::nullopt;
}

std::optional<CodexCommand> resolve_codex_command() {
    return resolve_codex_command(codex_search_inputs());
}

asio::awaitable<std::optional<CodexCommand>> CodexService::cached_command() const {
    auto guard = co_await shared_->lock.lock();
    co_return shared_->state.command;
}

asio::awaitable<void> CodexService::store_command(CodexCommand command) const {
    auto guard = co_await shared_->lock.lock();
    shared_->state.command = std::move(command);
}

asio::awaitable<std::expected<void, std::string>> CodexService::start_process_if_needed(
    CodexCommand command) const {
    {
        auto guard = co_await shared_->lock.lock();
        if (shared_->state.process) co_return std::expected<void, std::string>{};
    }
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    // The agent is told to listen on the same URL that this program connects to, so both sides
    // take the address from settings().
    argv.insert(argv.end(), {"app-server", "--listen", settings().url()});

    Pipe out, err;
    const auto pid = spawn_agent(argv, current_working_directory(), out, err);
    if (!pid) {
        // The text joins the system's message and the command tried, as in "No such file or
        // directory. Comando probado: /opt/codex".
        co_return std::unexpected(std::system_category().message(pid.error()) + kTriedCommand +
                                  command.label);
    }

    auto executor = co_await asio::this_coro::executor;
    // release moves the read end into the stream descriptor, which closes it when log_stream ends.
    // Without it, the Pipe would close the descriptor under the reader when this function returns.
    asio::co_spawn(executor,
                   log_stream(asio::posix::stream_descriptor(executor, Pipe::release(out.read)),
                              false),
                   asio::detached);
    asio::co_spawn(executor,
                   log_stream(asio::posix::stream_descriptor(executor, Pipe::release(err.read)),
                              true),
                   asio::detached);
    // Recorded before its watcher starts, so that an agent that ends at once is not left
    // recorded after its exit has been handled.
    auto child = std::make_shared<CodexChildProcess>(*pid);
    {
        auto guard = co_await shared_->lock.lock();
        shared_->state.process = child;
    }
    asio::co_spawn(executor, codex_exit_watcher(std::move(child), *this), asio::detached);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> CodexService::handle_process_exit() const {
    std::unordered_map<std::uint64_t, PendingRequest> pending;
    std::unordered_map<std::string, ChatTurnWaiter> waiters;
    {
        auto guard = co_await shared_->lock.lock();
        auto& state = shared_->state;
        // Clearing the record lets the next start_process_if_needed spawn again; while it is set,
        // that method returns success without starting anything.
        state.process.reset();
        state.outgoing.reset();
        state.initialized = false;
        pending = std::exchange(state.pending_requests, {});
        waiters = std::exchange(state.chat_waiters, {});
    }
    // Sent from the local maps after the lock is released. Requests and chat turns get different
    // texts, because a turn may already have been accepted when the agent ended.
    for (auto& [id, request] : pending) request.reply.send(std::unexpected(kExitedBeforeReply));
    for (auto& [id, waiter] : waiters) waiter.reply.send(std::unexpected(kExitedBeforeAnswer));
}
