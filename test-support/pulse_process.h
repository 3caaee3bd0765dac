#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

/// A child process started by a test, standard streams optionally piped; the owner of its pid.
/// Dropping it kills (SIGKILL) and reaps a child that is still running.
class TestProcess {
  public:
    struct Options {
        /// Pipes for the three standard streams; unpiped ones read /dev/null or write to
        /// `outputFile` (or /dev/null when that is empty).
        bool pipeStdin = false;
        bool pipeStdout = false;
        bool pipeStderr = false;
        std::filesystem::path outputFile;
        /// Variables set for the child on top of this process's environment.
        std::map<std::string, std::string> environment;

        /// All three standard streams piped.
        static Options piped() {
            Options options;
            options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
            return options;
        }
    };

    /// Starts `argv[0]` (looked up on PATH) with `argv` in this process's environment.
    static std::optional<TestProcess> start(const std::vector<std::string>& argv,
                                            const Options& options);
    TestProcess(TestProcess&& other) noexcept;
    TestProcess& operator=(TestProcess&&) = delete;
    ~TestProcess();

    pid_t pid() const { return pid_; }
    /// Writes all of `text` to the child's input.
    bool write(const std::string& text);
    void closeStdin();
    /// One line of standard output without its LF; none at end of output or after `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    /// Everything left on standard error, until the child closes it.
    std::string readStderr();
    /// Sends `signal` to the child (if it still runs).
    void signal(int signal);
    /// Waits for the exit and returns the exit status (128 + signal number for a signal).
    int wait();
    /// The exit status when it ended within `timeout`.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);

  private:
    TestProcess() = default;

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string stdoutBuffer_;
    std::optional<int> status_;
};

/// Runs a command to its end with its output discarded; its exit status (-1 if it did not start).
int runCommand(const std::vector<std::string>& argv);
/// Runs a command to its end; its standard output.
std::string commandOutput(const std::vector<std::string>& argv);
