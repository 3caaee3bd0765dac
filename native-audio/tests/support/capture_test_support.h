#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "wav_audio.h"

/// The synthetic capture program as a child with piped standard streams, started as the helper
/// starts it: every signal at its default disposition, none blocked. Its TMPDIR is the given
/// directory (so its log goes there) unless the environment names another. A `launcher` (a
/// program and its arguments, found on PATH) runs it in its place, the program's path last: a
/// tracer, for example.
class CaptureChild {
  public:
    CaptureChild(const std::filesystem::path& tmpdir,
                 const std::map<std::string, std::string>& environment = {},
                 const std::vector<std::string>& launcher = {});
    ~CaptureChild();
    CaptureChild(const CaptureChild&) = delete;
    CaptureChild& operator=(const CaptureChild&) = delete;

    /// Writes to the child's input; a child that is gone makes it stop (no SIGPIPE here).
    void write(const std::string& bytes);
    void closeStdin();
    /// Closes the reading ends of the child's output and error streams, as a helper that went
    /// away leaves them; what the child wrote so far stays readable in the outcome.
    void dropReaders();
    /// The next stdout line (without LF), or none at end of output or after the time limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));

    struct Outcome {
        int exitCode = -1;
        std::vector<std::string> stdoutLines;
        std::string stderrText;
        /// The child's CPU time and peak memory.
        rusage usage{};
        std::vector<std::string> stderrLines() const;
    };
    /// Closes stdin, reads everything and waits for the exit.
    Outcome finish();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string stdoutBuffer_;
    std::vector<std::string> linesRead_;
    std::string stderrText_;
    std::atomic<bool> stderrDropped_{false};
    std::thread stderrReader_;
};

/// The start frame the main program writes.
std::string startFrame(const std::string& outputPath, const std::string& title = "Weekly sync",
                       const std::string& mode = "mixed");

std::string readFile(const std::filesystem::path& path);
std::vector<std::string> readLines(const std::filesystem::path& path);

/// Mounts an empty file system of `bytes` at `directory` (created if missing), seen by this
/// process and its children only; an error text when the system does not allow it. Call it
/// before the test starts any thread.
std::optional<std::string> mountSmallDisk(const std::filesystem::path& directory,
                                          std::size_t bytes);
