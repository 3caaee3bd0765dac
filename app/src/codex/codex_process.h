#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "codex/async_mutex.h"
#include "codex/codex_error.h"
#include "codex/codex_shared_state.h"
#include "os/child_process.h"

/// What `resolve_codex_command` looks at, read from the process by `codex_search_inputs`.
struct CodexSearchInputs {
    std::optional<std::string> codex_bin;  // CODEX_BIN, when set and valid UTF-8
    std::optional<std::filesystem::path> current_dir;
    std::optional<std::string> home;  // HOME
    std::optional<std::string> path;  // PATH
};

CodexSearchInputs codex_search_inputs();
/// The first agent program candidate that qualifies, or none.
std::optional<CodexCommand> resolve_codex_command(const CodexSearchInputs& inputs);
std::optional<CodexCommand> resolve_codex_command();

/// Where the agent works: the current directory, else the user's temporary directory.
std::filesystem::path current_working_directory();

/// The agent child that this program started, with its output echoed line by line. Its lock is
/// taken only by whoever waits for its exit. It is never killed and outlives the program.
class CodexProcess {
  public:
    /// Starts `command` as a WebSocket server listening at `url`, and echoes its two output
    /// streams on `executor`.
    static std::expected<std::shared_ptr<CodexProcess>, CodexError> start(
        const CodexCommand& command, const std::string& url, boost::asio::any_io_executor executor);

    explicit CodexProcess(ChildProcess child) : child_(std::move(child)) {}
    CodexProcess(const CodexProcess&) = delete;
    CodexProcess& operator=(const CodexProcess&) = delete;

    /// Waits, holding the process's lock, until the child has exited, and reaps it; also ends
    /// when waiting fails.
    boost::asio::awaitable<void> wait_for_exit();

  private:
    AsyncMutex lock_;
    ChildProcess child_;
};
