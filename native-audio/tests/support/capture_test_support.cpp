/*
 * Runs the synthetic audio binary as a child process and gives tests its pipes, exit status and
 * output, along with helpers for start frames, files and a small disk. The constructor spawns the
 * child and starts a thread that collects stderr, while stdout is read on demand by readLine. A
 * test normally writes to stdin, reads lines and calls finish, which closes stdin, drains stdout
 * and reaps the child. The destructor kills a child that was not reaped.
 */
#include "capture_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

CaptureChild::CaptureChild(const std::filesystem::path& tmpdir,
                           const std::map<std::string, std::string>& environment,
                           const std::vector<std::string>& launcher) {
    int in[2], out[2], err[2];
    // Close-on-exec leaves the child only the three copies made by dup2. If it inherited the write
    // end of its own stdin pipe, it would never see end of file there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Synthetic settings inherited from the test's own environment are removed, so only those
    // passed in `environment` reach the child. That map is applied last and can override TMPDIR
    // too.
    for (auto it = variables.begin(); it != variables.end();)
        it = it->first.starts_with("NUVELTA_SYNTHETIC_") ? variables.erase(it) : std::next(it);
    variables["TMPDIR"] = tmpdir.string();
    for (const auto& [name, value] : environment) variables[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    // Pointers are taken only once `texts` is complete, because growing the vector could move the
    // strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Whatever this test process ignores or blocks, the child starts as the helper's does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal sets above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // A launcher, if given, becomes argv[0] with the binary as its last argument. It may be a bare
    // name, since posix_spawnp searches PATH.
    std::vector<std::string> command = launcher;
    command.emplace_back(NUVELTA_SYNTHETIC_AUDIO_BIN);
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0)
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(spawned)));
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // Draining stderr in the background keeps the child from blocking on a full pipe. The 20 ms
    // poll lets the thread notice stderrDropped_ even when the child is silent.
    stderrReader_ = std::thread([this] {
        char block[4096];
        while (!stderrDropped_) {
            pollfd watch{stderr_, POLLIN, 0};
            if (::poll(&watch, 1, 20) <= 0) continue;
            const ssize_t n = ::read(stderr_, block, sizeof block);
            if (n <= 0) return;
            stderrText_.append(block, static_cast<std::size_t>(n));
        }
    });
}

CaptureChild::~CaptureChild() {
    // Killing the child comes before the join, because the reader thread ends at end of file on
    // stderr. The descriptor is closed only after the thread has stopped using it.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeStdin();
    if (stderrReader_.joinable()) stderrReader_.join();
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
}

void CaptureChild::write(const std::string& bytes) {
    // SIGPIPE is blocked for this write only, and one that it raised is taken back.
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    std::size_t done = 0;
    bool broken = false;
    // A pipe may accept only part of the bytes, so the loop continues from `done`. An error ends
    // the write without telling the caller.
    while (done < bytes.size()) {
        const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (broken) {
        // The zero timeout collects a pending SIGPIPE without waiting. This must precede restoring
        // the mask, which would otherwise deliver the signal to the test process.
        const timespec now{0, 0};
        ::sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void CaptureChild::dropReaders() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    // The reader thread must see the flag and be joined before its descriptor is closed.
    stderrDropped_ = true;
    if (stderrReader_.joinable()) stderrReader_.join();
    if (stderr_ >= 0) ::close(stderr_);
    stderr_ = -1;
}

void CaptureChild::closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // The -1 makes a second call harmless, as the descriptor number may since belong to another
    // file.
    stdin_ = -1;
}

// Returns the next stdout line without its newline, keeping any surplus bytes for later calls. An
// empty result can mean the time limit, end of file, a failed poll or read, or a closed stdout.
std::optional<std::string> CaptureChild::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto newline = stdoutBuffer_.find('\n'); newline != std::string::npos) {
            std::string line = stdoutBuffer_.substr(0, newline);
            stdoutBuffer_.erase(0, newline + 1);
            linesRead_.push_back(line);
            return line;
        }
        // The remaining time is computed anew each round, so a line arriving in pieces still
        // shares one limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
        pollfd watch{stdout_, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char block[4096];
        const ssize_t n = ::read(stdout_, block, sizeof block);
        if (n <= 0) {
            // Text left without a newline at end of file counts as a last line; the call after it
            // finds the buffer empty and returns nothing.
            if (!stdoutBuffer_.empty()) {
                linesRead_.push_back(std::move(stdoutBuffer_));
                stdoutBuffer_.clear();
                return linesRead_.back();
            }
            return std::nullopt;
        }
        stdoutBuffer_.append(block, static_cast<std::size_t>(n));
    }
}

CaptureChild::Outcome CaptureChild::finish() {
    closeStdin();
    // Stdout is drained before waiting, since a child blocked on a full pipe would never exit. The
    // 60 seconds apply to each line, not to the whole run.
    while (readLine(std::chrono::seconds(60))) {
    }
    Outcome outcome;
    int status = 0;
    ::wait4(pid_, &status, 0, &outcome.usage);
    // The process is reaped, so the destructor must not signal this number, which the system may
    // reuse.
    pid_ = -1;
    // After the join, stderrText_ is complete and no longer being written.
    if (stderrReader_.joinable()) stderrReader_.join();
    // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.stdoutLines = linesRead_;
    outcome.stderrText = stderrText_;
    return outcome;
}

std::vector<std::string> CaptureChild::Outcome::stderrLines() const {
    std::vector<std::string> lines;
    std::stringstream stream(stderrText);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string startFrame(const std::string& outputPath, const std::string& title,
                       const std::string& mode) {
    // Written by hand, as the main program's encoder writes it.
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        // Only quotes, backslashes and newlines are escaped. A raw newline must not remain,
        // because the frame is one line ended by its own newline.
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out + "\"";
    };
    return "{\"mode\":" + quoted(mode) + ",\"outputPath\":" + quoted(outputPath) +
           ",\"title\":" + quoted(title) + "}\n";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {

bool writeText(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The text may sit in the stream's buffer until the flush, so only then does a refusal by the
    // kernel show.
    return static_cast<bool>(out.flush());
}

}  // namespace

// Returns nothing on success, otherwise the reason for the failure. The calling process itself
// moves into the new namespaces and stays there, so children spawned later see the small disk too.
std::optional<std::string> mountSmallDisk(const std::filesystem::path& directory,
                                          std::size_t bytes) {
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    // The ids are read before unshare, because in a new user namespace they appear as the overflow
    // id until the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    } else {
        // Without root, a new user namespace supplies the right to mount. The kernel refuses this
        // to a process with several threads, so it must happen before a CaptureChild starts its
        // reader.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        // An unprivileged process may write gid_map only after setgroups is denied. For uid 1000
        // the map "0 1000 1" makes that one user root inside the namespace.
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("could not map the user into its namespace");
    }
    // Mounts made from here on stay in this process's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate: ") + std::strerror(errno);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return std::nullopt;
}
