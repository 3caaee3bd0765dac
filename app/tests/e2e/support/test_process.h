#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A child process of the test in a process group of its own, its output in files. Dropping it
/// ends the group (SIGTERM, then SIGKILL for what is left after a while) and reaps the child.
class TestProcess {
  public:
    TestProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file);
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// The exit status once the child has ended within `timeout`; -signal when it was killed.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill_group(int signal);

  private:
    /// The exit status if the child has ended, without waiting and leaving its group alone.
    std::optional<int> reap();

    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// The whole text of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
/// The environment of the test with the given variables set or replaced (NAME=value) or removed
/// (NAME alone).
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);
