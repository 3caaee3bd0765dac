/*
 * Spawns child processes for tests, feeds and drains their pipes, and collects their exit status.
 * TestProcess::start sets up pipes, file actions, arguments and environment, then hands the pid
 * and the parent's pipe ends to the object it returns. That object owns them from then on: -1
 * marks a descriptor that is closed or was not piped, and status_ is filled once the child is
 * reaped, after which the pid is neither signalled nor waited for again. runCommand and
 * commandOutput wrap this for commands that run to their end.
 */
#include "pulse_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace {

// Folds a raw waitpid status into one number as shells do: exit code 3 stays 3, death by SIGKILL
// (9) becomes 128 + 9 = 137.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Leaves -1 behind, so a second call does nothing and cannot close a number that the system has
// since given to another file.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::optional<TestProcess> TestProcess::start(const std::vector<std::string>& argv,
                                              const Options& options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold the write
    // end of its own input and never see it end. The copies made by dup2 below do not carry the
    // flag.
    if ((options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipeStdout && pipe2(out, O_CLOEXEC) != 0) ||
        (options.pipeStderr && pipe2(err, O_CLOEXEC) != 0))
        return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string sink = options.outputFile.empty() ? "/dev/null" : options.outputFile.string();
    if (options.pipeStdin) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipeStdout) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        // Standard output and error may open the same file separately, each with its own offset;
        // O_APPEND keeps them from overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
    }
    if (options.pipeStderr) {
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // Inherited variables that the options set are left out, so the child gets one entry for
        // such a name instead of two. An entry "PATH=/bin" is looked up as "PATH".
        if (!options.environment.contains(std::string(text.substr(0, text.find('=')))))
            variables.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken once the list is complete, since growing it could move the strings.
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    TestProcess process;
    const int failed =
        posix_spawnp(&process.pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends have to go: while this process held out[1], reading the child's output
    // would never reach its end.
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    process.stdin_ = in[1];
    process.stdout_ = out[0];
    process.stderr_ = err[0];
    if (failed != 0) {
        // With -1 the destructor neither kills nor waits; it still closes the pipe ends stored
        // above.
        process.pid_ = -1;
        return std::nullopt;
    }
    return process;
}

// The source is left with -1 everywhere, so its destructor does not kill the child that now
// belongs to the new object.
TestProcess::TestProcess(TestProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      stdoutBuffer_(std::move(other.stdoutBuffer_)),
      status_(other.status_) {}

TestProcess::~TestProcess() {
    closeFd(stdin_);
    // A reaped pid may already belong to another process, hence the check of status_. Waiting
    // after the kill keeps the child from staying a zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    closeFd(stdout_);
    closeFd(stderr_);
}

bool TestProcess::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take just part of the text, so each round goes on where the last one stopped.
        const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void TestProcess::closeStdin() { closeFd(stdin_); }

std::optional<std::string> TestProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the deadline is checked, so a line already read is
        // returned even with a zero timeout. After a chunk "a\nb\nc", two calls are answered
        // without reading and "c" waits for the rest of its line.
        if (const auto end = stdoutBuffer_.find('\n'); end != std::string::npos) {
            std::string line = stdoutBuffer_.substr(0, end);
            stdoutBuffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
        pollfd fd{.fd = stdout_, .events = POLLIN, .revents = 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n <= 0) {
            closeFd(stdout_);
            return std::nullopt;
        }
        stdoutBuffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Blocks without a timeout until the write end is closed. The descriptor is closed afterwards, so
// a second call returns an empty text.
std::string TestProcess::readStderr() {
    std::string text;
    char chunk[4096];
    while (stderr_ >= 0) {
        const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    closeFd(stderr_);
    return text;
}

void TestProcess::signal(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

int TestProcess::wait() {
    // A child can be reaped just once, so later calls answer from the stored status.
    if (status_) return *status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(raw);
    return *status_;
}

std::optional<int> TestProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        // waitpid has no timeout, so this asks every 10 ms without blocking. Asking before looking
        // at the clock lets a zero timeout still report a child that has ended.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = statusOf(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int runCommand(const std::vector<std::string>& argv) {
    auto process = TestProcess::start(argv, {});
    return process ? process->wait() : -1;
}

// The 10 seconds apply to each line, not to the whole run, so a slow command may take longer as
// long as it keeps printing.
std::string commandOutput(const std::vector<std::string>& argv) {
    TestProcess::Options options;
    options.pipeStdout = true;
    auto process = TestProcess::start(argv, options);
    if (!process) return {};
    std::string output;
    while (auto line = process->readLine(std::chrono::seconds(10))) output += *line + "\n";
    process->wait();
    return output;
}
